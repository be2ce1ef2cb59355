/*
 * Declares ping(), an int function taking no arguments, included only once.
 */
#pragma once
int ping();
