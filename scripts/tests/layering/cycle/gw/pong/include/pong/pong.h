/*
 * Declares pong(), an int function taking no arguments, included only once.
 */
#pragma once
int pong();
