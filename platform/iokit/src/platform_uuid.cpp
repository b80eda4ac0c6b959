#include "vyro/iokit/platform_uuid.hpp"

#include <cctype>
#include <fstream>

#include "vyro/kit/fs_root.hpp"

namespace vyro::iokit {

std::string platform_uuid()
{
    std::ifstream in(vyro::kit::system_path("/etc/machine-id").string(), std::ios::binary);
    if (!in)
        return {};
    // machine-id(5): 32 lower-case hex digits and a newline; read a little
    // more so that a longer file is refused rather than cut.
    char buffer[40];
    in.read(buffer, sizeof(buffer));
    std::string text(buffer, static_cast<std::size_t>(in.gcount()));
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (text.size() != 32)
        return {};
    std::string result;
    result.reserve(36);
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isxdigit(c))
            return {};
        if (i == 8 || i == 12 || i == 16 || i == 20)
            result.push_back('-');
        result.push_back(static_cast<char>(std::toupper(c)));
    }
    return result;
}

}  // namespace vyro::iokit
