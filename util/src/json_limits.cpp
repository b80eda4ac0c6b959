/*
 * Scans JSON text for too much nesting or too many containers without parsing it, and returns the
 * position of the first bracket over a limit, or npos.
 */
#include "vyro/util/json_limits.hpp"

namespace vyro::util::json_limits {

std::size_t nesting_overflow(std::string_view text, std::size_t limit)
{
    return shape_overflow(text, limit, std::string_view::npos);
}

// With a deepest of 1, "[[1]]" gives 1, the second bracket. Bracket kinds are not paired and stray
// closers are ignored, so npos does not mean valid JSON.
std::size_t shape_overflow(std::string_view text, std::size_t deepest, std::size_t containers)
{
    std::size_t depth = 0;
    std::size_t opened = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Brackets inside strings do not count, and an escaped quote does not end the string.
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest || ++opened > containers)
                return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::string_view::npos;
}

}  // namespace vyro::util::json_limits
