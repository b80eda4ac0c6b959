#pragma once
// What a property list would cost libplist, measured before it parses the
// bytes: libplist frees and converts recursively and expands a binary list's
// shared references, so nesting, value count and expansion are bounded here,
// without recursion, in time linear in the input.

#include <cstdint>
#include <string>

namespace vyro::foundation {

namespace plist_limits {
constexpr int max_depth = 512;
// Values in one document: far above any bundle's, far below what exhausts
// memory once libplist and the converted copy each hold them.
constexpr std::uint64_t max_nodes = 1u << 17;
// Bytes of text and data a binary document may expand to.
constexpr std::uint64_t max_payload = 32u << 20;
}  // namespace plist_limits

// XML: well formed as libplist splits it, within the depth and value count.
bool xml_shape_acceptable(const std::string& bytes);

// Binary ("bplist00"): a sound object table whose walk from the top stays
// within the limits, reaches no container twice and no key holding NUL.
bool binary_shape_acceptable(const std::string& bytes);

}  // namespace vyro::foundation
