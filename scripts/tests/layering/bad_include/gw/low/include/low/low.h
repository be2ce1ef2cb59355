/*
 * Declares low(), an int function with no parameters, included only once.
 */
#pragma once
int low();
