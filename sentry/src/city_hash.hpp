#pragma once
// CityHash64 in its version 1.0 form (no seed), as used to name scrubbed
// Windows paths: the same text gives the same token on every machine.

#include <cstddef>
#include <cstdint>

namespace vyro::crash_reporting {

std::uint64_t city_hash64(const char* data, std::size_t length);

}  // namespace vyro::crash_reporting
