/*
 * Declares low() and gives every includer the boost config and vector headers.
 */
#pragma once
#include <boost/config.hpp>
#include <vector>
int low();
