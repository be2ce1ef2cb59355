/*
 * Defines low() to return the constant 1, matching its header declaration.
 */
#include "low/low.h"
#include <boost/config.hpp>
int low() { return 1; }
