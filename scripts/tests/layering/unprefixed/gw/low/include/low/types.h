/*
 * Defines LowRecord, a plain aggregate holding one int value.
 */
#pragma once
struct LowRecord { int value; };
