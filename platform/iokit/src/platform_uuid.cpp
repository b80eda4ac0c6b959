/*
 * Derives the UUID in one pass: the file's text and the built-in application id go through the
 * same 32-digit parser, the first becomes the HMAC key and the second the message, and the
 * digest's first 16 bytes are stamped and printed. A failed step gives an empty optional or an
 * empty string, which ends the call with empty text. No result is kept, so each call reads the
 * file again.
 */
#include "vyro/iokit/platform_uuid.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <optional>

#include "vyro/kit/format.hpp"
#include "vyro/kit/fs_root.hpp"

namespace vyro::iokit {

namespace {

using id128 = std::array<unsigned char, 16>;

std::optional<id128> parse_id(const std::string& text)
{
    if (text.size() != 32)
        return std::nullopt;
    id128 id{};
    for (std::size_t i = 0; i < id.size(); ++i) {
        const int high = vyro::kit::hex_digit_value(text[2 * i]);
        const int low = vyro::kit::hex_digit_value(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        id[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return id;
}

std::optional<id128> read_machine_id()
{
    std::ifstream in(vyro::kit::system_path("/etc/machine-id").string(), std::ios::binary);
    if (!in)
        return std::nullopt;
    // machine-id(5): 32 lower-case hex digits and a newline; read a little
    // more so that a longer file is refused rather than cut.
    char buffer[40];
    // A usual file is shorter than the buffer, so this read leaves the stream failed; gcount()
    // still tells the bytes that came, 33 for an id with its newline.
    in.read(buffer, sizeof(buffer));
    std::string text(buffer, static_cast<std::size_t>(in.gcount()));
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return parse_id(text);
}

std::string uuid_text(const id128& id)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(36);
    for (std::size_t i = 0; i < id.size(); ++i) {
        // A byte prints as two digits, so hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12
        // groups.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            result.push_back('-');
        result.push_back(digits[id[i] >> 4]);
        result.push_back(digits[id[i] & 0xF]);
    }
    return result;
}

}  // namespace

std::string platform_uuid()
{
    const auto machine = read_machine_id();
    const auto application = parse_id(product_application_id);
    if (!machine || !application)
        return {};
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), machine->data(), static_cast<int>(machine->size()), application->data(),
              application->size(), mac, &length) ||
        length < 16)
        return {};
    id128 id{};
    std::copy(mac, mac + id.size(), id.begin());
    // A version-4 UUID of the variant of RFC 4122, as systemd makes it.
    id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);
    // Keeps the low six bits under a leading binary 10, so 0xFF becomes 0xBF.
    id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);
    return uuid_text(id);
}

}  // namespace vyro::iokit
