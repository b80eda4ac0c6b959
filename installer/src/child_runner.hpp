#pragma once
// Starting a program with only the standard descriptors and a pipe for its
// standard error.
//
// The kit's child_process starts a program with every inheritable
// descriptor and no redirection; the engine needs its standard error and
// must hand it nothing else, so it starts the kit's description itself.

#include "vyro/installer/launcher.hpp"

namespace vyro::installer::detail {

constexpr std::size_t error_output_limit = 64 * 1024;

run_result spawn_and_wait(const vyro::kit::child_process& child);

}  // namespace vyro::installer::detail
