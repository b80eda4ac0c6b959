#include "feature_line.hpp"

#include <cstring>

namespace vyro::util::feature_flags::detail {

namespace {

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_inner(char c) { return is_alnum(c) || c == ' ' || c == '.' || c == '_'; }
// \s of the classic locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool equals_ignoring_case(const char* begin, const char* end, const char* word)
{
    const std::size_t length = std::strlen(word);
    if (static_cast<std::size_t>(end - begin) != length)
        return false;
    for (std::size_t i = 0; i < length; ++i) {
        char c = begin[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i])
            return false;
    }
    return true;
}

}  // namespace

bool match_feature_line(const std::string& line, std::string& name, std::string& value)
{
    // No character of the name, of the value or of white space is "=", so the
    // first "=" is the one of the pattern and the line splits there.
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos)
        return false;
    const char* const begin = line.data();
    const char* const end = begin + line.size();
    const char* const split = begin + equals;

    // Name: it ends with a letter or digit, so white space after it belongs
    // to the \s* before "=".
    const char* name_end = split;
    while (name_end != begin && is_space(name_end[-1]))
        --name_end;
    if (name_end - begin < 2)
        return false;
    if (!is_alnum(begin[0]) || !is_alnum(name_end[-1]))
        return false;
    for (const char* p = begin + 1; p != name_end - 1; ++p) {
        if (!is_name_inner(*p))
            return false;
    }

    // Value: a word without white space between two runs of white space.
    const char* value_begin = split + 1;
    while (value_begin != end && is_space(*value_begin))
        ++value_begin;
    const char* value_end = end;
    while (value_end != value_begin && is_space(value_end[-1]))
        --value_end;
    static const char* const words[] = {"0", "1", "false", "true", "off", "on", "yes", "no"};
    for (const char* word : words) {
        if (equals_ignoring_case(value_begin, value_end, word)) {
            name.assign(begin, name_end);
            value.assign(value_begin, value_end);
            return true;
        }
    }
    return false;
}

}  // namespace vyro::util::feature_flags::detail
