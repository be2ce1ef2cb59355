/*
 * Declares mid_twice for code in this directory's mid.cpp and tests.
 */
#pragma once
int mid_twice();
