#include "path_rules.hpp"

namespace vyro::installer::detail {

namespace {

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

bool is_valid_utf8(const std::string& text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        std::size_t length = 0;
        unsigned code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        if (size - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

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
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos || !is_valid_utf8(name))
        return false;
    return split_components(name, parts) && !parts.empty();
}

bool split_below_root(const std::string& path, const std::string& root, std::vector<std::string>& parts)
{
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos || !is_valid_utf8(path) ||
        !is_valid_utf8(root))
        return false;
    std::vector<std::string> root_parts;
    if (!split_components(root, root_parts) || !split_components(path, parts))
        return false;
    if (parts.size() < root_parts.size())
        return false;
    for (std::size_t i = 0; i < root_parts.size(); ++i)
        if (parts[i] != root_parts[i])
            return false;
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()));
    return true;
}

std::string last_brace_group(const std::string& text)
{
    const std::size_t close = text.rfind('}');
    if (close == std::string::npos || close == 0)
        return std::string();
    const std::size_t open = text.rfind('{', close - 1);
    if (open == std::string::npos)
        return std::string();
    return text.substr(open, close - open + 1);
}

}  // namespace vyro::installer::detail
