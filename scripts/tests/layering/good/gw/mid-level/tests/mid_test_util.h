#pragma once
#include "mid_level/mid.h"
