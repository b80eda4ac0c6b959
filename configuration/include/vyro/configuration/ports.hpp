#pragma once
// The product's local port ranges are declared in the paths target
// (vyro/paths/ports.hpp). This name keeps working for callers that include it.

#include "vyro/paths/ports.hpp"
