/*
 * Takes path text apart into components and compares it that way, without asking the file system.
 * split_relative and split_below_root first refuse malformed text, then leave "..", "." and empty
 * components to split_components. join_relative builds a name from components again, and
 * last_brace_group is a separate text search.
 */
#include "path_rules.hpp"

#include "vyro/kit/names.hpp"

namespace vyro::installer::detail {

namespace {

// "a//./b/" gives "a" and "b"; "" and "/" give true with no components. On false, parts may hold
// the components before the "..", so it must not be used.
bool split_components(const std::string& text, std::vector<std::string>& parts)
{
    parts.clear();
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t slash = text.find('/', start);
        const std::size_t end = slash == std::string::npos ? text.size() : slash;
        const std::string part = text.substr(start, end - start);
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
            parts.push_back(part);
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return true;
}

}  // namespace

std::string join_relative(const std::vector<std::string>& parts, std::size_t begin, std::size_t end)
{
    std::string text;
    for (std::size_t i = begin; i < end; ++i) {
        if (!text.empty())
            text += '/';
        text += parts[i];
    }
    return text;
}

bool split_relative(const std::string& name, std::vector<std::string>& parts)
{
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos || !vyro::kit::is_valid_utf8(name))
        return false;
    return split_components(name, parts) && !parts.empty();
}

bool split_below_root(const std::string& path, const std::string& root, std::vector<std::string>& parts)
{
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos || !vyro::kit::is_valid_utf8(path) ||
        !vyro::kit::is_valid_utf8(root))
        return false;
    std::vector<std::string> root_parts;
    if (!split_components(root, root_parts) || !split_components(path, parts))
        return false;
    if (parts.size() < root_parts.size())
        return false;
    // Comparing whole components keeps "/data2/x" out of the root "/data", which a plain prefix
    // test would let in.
    for (std::size_t i = 0; i < root_parts.size(); ++i)
        if (parts[i] != root_parts[i])
            return false;
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()));
    return true;
}

std::string last_brace_group(const std::string& text)
{
    const std::size_t close = text.rfind('}');
    // With close at 0, close - 1 would wrap to the largest size_t. For "a{b}{c}d" close is 6 and
    // open is 4, giving "{c}".
    if (close == std::string::npos || close == 0)
        return std::string();
    const std::size_t open = text.rfind('{', close - 1);
    if (open == std::string::npos)
        return std::string();
    return text.substr(open, close - open + 1);
}

}  // namespace vyro::installer::detail
