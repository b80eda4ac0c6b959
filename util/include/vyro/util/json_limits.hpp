#pragma once
// A bound on the nesting of a JSON text, checked before a JSON library sees
// it: nlohmann/json copies, prints and destroys deep documents recursively,
// so a text nested a few thousand levels deep can exhaust the stack.
//
// Stateless; any thread.

#include <cstddef>
#include <string_view>

namespace vyro::util::json_limits {

// The offset of the first '[' or '{' that opens a level deeper than `limit`,
// or std::string_view::npos when the text stays within it. One linear pass
// over the text outside strings (a '"' opens or closes a string; a
// backslash inside one escapes the next byte). A closer with nothing open
// is ignored, so stray closers never buy extra depth. Syntax is otherwise
// left to the JSON reader: the text need not be JSON.
std::size_t nesting_overflow(std::string_view text, std::size_t limit);

// The same pass with a bound on the count of arrays and objects as well:
// the offset of the first '[' or '{' that opens a level deeper than
// `deepest` or is one more than `containers`, or std::string_view::npos
// when the text stays within both. What a text costs a JSON reader grows
// with both, whatever its size.
std::size_t shape_overflow(std::string_view text, std::size_t deepest, std::size_t containers);

}  // namespace vyro::util::json_limits
