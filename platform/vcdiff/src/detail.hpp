#pragma once
// Pieces shared by the decoder's source files: the failure that unwinds to
// decoder::decode(), a bounds-checked reader over one section, and a byte
// buffer that grows without zero-filling.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "vyro/vcdiff/decoder.hpp"

namespace vyro::vcdiff::detail {

// Raised anywhere inside a decoding step; decoder::decode() turns it into
// its result and message. Never leaves the library.
class failure : public std::runtime_error {
public:
    failure(result code, const std::string& message) : std::runtime_error(message), m_code(code) {}
    result code() const { return m_code; }

private:
    result m_code;
};

[[noreturn]] void fail(result code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Number of bytes of the shortest VCDIFF integer holding `value`.
inline unsigned varint_size(std::uint64_t value)
{
    unsigned n = 1;
    while (value >>= 7)
        ++n;
    return n;
}

// Reads one section of a window; every read is checked against its end.
class cursor {
public:
    cursor() = default;
    cursor(const std::uint8_t* begin, std::size_t size, const char* name)
        : m_pos(begin), m_end(begin + size), m_name(name)
    {
    }

    std::size_t left() const { return static_cast<std::size_t>(m_end - m_pos); }
    bool empty() const { return m_pos == m_end; }
    const std::uint8_t* position() const { return m_pos; }
    const char* name() const { return m_name; }

    std::uint8_t byte()
    {
        if (m_pos == m_end)
            fail(result::invalid_input, "%s section underflow", m_name);
        return *m_pos++;
    }

    // Takes `size` bytes and returns where they start.
    const std::uint8_t* take(std::uint64_t size)
    {
        if (size > left())
            fail(result::invalid_input, "%s section underflow: %llu bytes wanted, %zu left", m_name,
                 static_cast<unsigned long long>(size), left());
        const std::uint8_t* start = m_pos;
        m_pos += size;
        return start;
    }

    // A VCDIFF integer: base-128 digits, most significant first, the high
    // bit set on all but the last.
    std::uint64_t varint()
    {
        std::uint64_t value = 0;
        for (;;) {
            const std::uint8_t b = byte();
            if (value > (UINT64_MAX >> 7))
                fail(result::invalid_input, "integer overflow in the %s section", m_name);
            value = (value << 7) | (b & 0x7f);
            if ((b & 0x80) == 0)
                return value;
        }
    }

private:
    const std::uint8_t* m_pos = nullptr;
    const std::uint8_t* m_end = nullptr;
    const char* m_name = "";
};

// Storage whose contents are always written before they are read, so it
// skips the zero-fill a std::vector would do on every window.
class byte_buffer {
public:
    std::uint8_t* reserve(std::size_t size)
    {
        if (size > m_capacity) {
            m_data.reset();
            m_data.reset(new std::uint8_t[size]);
            m_capacity = size;
        }
        return m_data.get();
    }
    std::uint8_t* data() const { return m_data.get(); }
    void swap(byte_buffer& other)
    {
        m_data.swap(other.m_data);
        std::swap(m_capacity, other.m_capacity);
    }

private:
    std::unique_ptr<std::uint8_t[]> m_data;
    std::size_t m_capacity = 0;
};

}  // namespace vyro::vcdiff::detail
