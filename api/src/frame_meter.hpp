#pragma once
// Where a client's byte stream is: its HTTP handshake, then websocket frame
// headers and payloads, followed byte by byte as the server reads them and
// before the websocket library sees them.
//
// The library reserves a data frame's whole payload as soon as its header
// is in: a continuation frame's with no call anybody could refuse, a first
// frame's after asking the connection's message manager, which can only
// refuse it (and close the connection). The meter names each data frame's
// size while its header's last byte has not yet gone on, so that the
// server can charge it first, or hold the connection until its user has
// room: the byte not let through is offered again, from the same place,
// when reading resumes. The server's check runs ahead of the library: a
// first frame is named once its header is scanned, which may be before the
// library has read the end of the message before it.
//
// The sizes named are the header's own, any 64-bit value (the top bit
// set included): the server refuses a frame that takes its message past
// its limit here, before the library, whose own check of a continuation
// wraps near 2^64, has its header.
//
// The handshake ends at its first empty line ("\r\n\r\n"); the server
// refuses handshakes with a body, which the library would read as part of
// the request. Past a header the library refuses (unmasked, a control
// frame over 125 bytes, reserved bits), the meter may no longer follow the
// stream; the library closes such a connection.
//
// Not thread-safe; one per connection.

#include <cstddef>
#include <cstdint>

namespace vyro::api::detail {

class frame_meter {
public:
    // Scans `size` bytes that follow those scanned before; calls
    // `admit(payload_bytes, first)` when the header of a data frame is
    // complete but for its last byte (`first`: a message's first frame, text
    // or binary; else a continuation). Returns how many bytes may go on: all
    // of them, or those before that last byte when `admit` returns false
    // (the rest is to be scanned again later).
    template <typename admit_t>
    std::size_t scan(const std::uint8_t* data, std::size_t size, admit_t&& admit)
    {
        std::size_t at = 0;
        while (at < size) {
            switch (m_phase) {
            case phase::handshake: {
                static constexpr char end[] = "\r\n\r\n";
                const char c = static_cast<char>(data[at++]);
                m_matched = c == end[m_matched] ? m_matched + 1 : (c == '\r' ? 1 : 0);
                if (m_matched == 4)
                    _begin_header();
                break;
            }
            case phase::header: {
                // Looked at with the new byte in place, counted only once it
                // may go on.
                m_header[m_have] = data[at];
                const std::size_t have = m_have + 1;
                const std::size_t need = _header_bytes(have);
                if (have == need && _data() && !admit(_payload_bytes(), !_continuation()))
                    return at;
                m_have = have;
                ++at;
                if (m_have == need) {
                    m_payload_left = _payload_bytes();
                    m_phase = phase::payload;
                    if (m_payload_left == 0)
                        _begin_header();
                }
                break;
            }
            case phase::payload: {
                const std::uint64_t left = size - at;
                const std::uint64_t taken = left < m_payload_left ? left : m_payload_left;
                at += static_cast<std::size_t>(taken);
                m_payload_left -= taken;
                if (m_payload_left == 0)
                    _begin_header();
                break;
            }
            }
        }
        return at;
    }

    // Whether the handshake is behind it.
    bool in_frames() const { return m_phase != phase::handshake; }

private:
    enum class phase { handshake, header, payload };

    void _begin_header()
    {
        m_phase = phase::header;
        m_have = 0;
    }
    // The header's size, known once its first two bytes are in (before
    // that, at least 2); `have`: the bytes of it in m_header.
    std::size_t _header_bytes(std::size_t have) const
    {
        if (have < 2)
            return 2;
        const std::uint8_t length = m_header[1] & 0x7f;
        const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
        const std::size_t mask = (m_header[1] & 0x80) != 0 ? 4 : 0;
        return 2 + extended + mask;
    }
    bool _continuation() const { return (m_header[0] & 0x0f) == 0; }
    // Continuation, text or binary.
    bool _data() const { return (m_header[0] & 0x0f) <= 2; }
    // Of a complete header.
    std::uint64_t _payload_bytes() const
    {
        const std::uint8_t length = m_header[1] & 0x7f;
        if (length < 126)
            return length;
        const std::size_t bytes = length == 126 ? 2 : 8;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i)
            value = (value << 8) | m_header[2 + i];
        return value;
    }

    phase m_phase = phase::handshake;
    std::size_t m_matched = 0;
    std::uint8_t m_header[14] = {};
    std::size_t m_have = 0;
    std::uint64_t m_payload_left = 0;
};

}  // namespace vyro::api::detail
