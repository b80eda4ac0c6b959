#pragma once
// The engine's builds from an update pipeline of its own: constructed here,
// never started and given no status callback, so it only reads and writes the
// saved state in the storage folder this run works in
// (vyro/paths/storage_folders.hpp: the saved builds) and promotes the next
// build when the engine asks.
//
// The host creates the feature-flag singleton first, as for any pipeline, and
// passes the result to the engine's constructor. Each call takes the
// pipeline's lock; the pipeline lives as long as the returned object.

#include <memory>

#include "vyro/installer/build_source.hpp"

namespace vyro::installer {

std::unique_ptr<build_source> make_pipeline_builds();

}  // namespace vyro::installer
