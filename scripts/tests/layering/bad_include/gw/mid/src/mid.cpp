/*
 * Defines mid() as low() plus one, giving 2 when low() returns 1.
 */
#include "mid/mid.h"
#include <boost/config.hpp>
int mid() { return low() + 1; }
