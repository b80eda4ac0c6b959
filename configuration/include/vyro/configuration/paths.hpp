#pragma once
// The product's fixed names, folders, files and path templates are declared
// in the paths target (vyro/paths/paths.hpp), which the settings store links
// without linking configuration. This name keeps working for callers that
// include it.

#include "vyro/paths/paths.hpp"
