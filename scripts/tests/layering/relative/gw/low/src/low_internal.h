/*
 * Declares low_twice; mid.cpp in the sibling tree includes this header by a ../../ path.
 */
#pragma once
int low_twice();
