/*
 * Declares low_fixture for tests; mid_test.cpp pulls it in by relative path.
 */
#pragma once
int low_fixture();
