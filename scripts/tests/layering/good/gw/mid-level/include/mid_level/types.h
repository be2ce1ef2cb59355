/*
 * Defines MidRecord, a plain aggregate holding one int value.
 */
#pragma once
struct MidRecord { int value; };
