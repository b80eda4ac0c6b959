#pragma once
// The depot capsule's format, shared by its writer (the build publisher)
// and its reader (the pipeline's unpacker), so that both sides agree on
// every constant.
//
// Layout (numbers unsigned 32-bit little-endian):
//   magic | header length n | n bytes of JSON header | entries
// The header is {"files": [{"name": ..., "mode": ..., "link": ...}, ...]};
// each entry record is its content size followed by that many content bytes,
// except for a link entry (a non-empty "link"), whose size field is read and
// no content follows it. A link's target must pass
// vyro::kit::link_stays_inside (vyro/kit/names.hpp): the writer refuses to
// write, and the reader to create, any other.

#include <cstdint>

namespace vyro::util::capsule_format {

inline constexpr std::uint32_t magic = 0x20170110;
// The largest JSON header a reader accepts, and so a writer may write.
inline constexpr std::uint32_t max_header_size = 16u << 20;

}  // namespace vyro::util::capsule_format
