#pragma once
// 128-bit identifiers.

#include <array>
#include <cstdint>
#include <string>

namespace vyro::kit {

class guid {
public:
    using bytes_t = std::array<std::uint8_t, 16>;

    guid() = default;  // all zero
    explicit guid(const bytes_t& bytes) : m_bytes(bytes) {}

    // 122 bits from the system's cryptographic random source, marked as an
    // RFC 4122 version 4 identifier. Distinct in a forked child too.
    static guid from_random();

    // 32 lower-case hexadecimal digits, no separators.
    std::string to_string() const;

    const bytes_t& bytes() const { return m_bytes; }
    bool operator==(const guid& other) const { return m_bytes == other.m_bytes; }
    bool operator!=(const guid& other) const { return m_bytes != other.m_bytes; }

private:
    bytes_t m_bytes{};
};

}  // namespace vyro::kit
