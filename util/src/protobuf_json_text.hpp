#pragma once
// The number and string forms of protobuf 3.21's JSON printer, for the
// reflection printer (protobuf_json_printer.cpp): each appends to `out`.
// A failed allocation is a std::bad_alloc; `out` may then hold part of the
// text (the printer drops it whole). And what the printer holds, counted
// and asked of a util::memory_room as it grows, its text's block included.

#include <cstddef>
#include <string>
#include <string_view>

#include "vyro/util/memory_room.hpp"

namespace vyro::util::protobuf::json_text {

// The most append_double or append_float writes.
constexpr std::size_t max_number_size = 32;

// The shortest of 15 and 17 significant digits that reads back, '.' as the
// radix whatever the locale; finite values only.
void append_double(std::string& out, double value);

// The shortest of 6 and 9 significant digits that reads back; finite only.
void append_float(std::string& out, float value);

// A JSON string of UTF-8 `text`, with the library's escapes: '"', '\\', the
// controls (\b \t \n \f \r by letter), '<', '>', DEL and C1 controls, and the
// format and separator characters it escapes, as \u escapes (surrogate pairs
// past U+FFFF). False when `text` is not valid UTF-8 (the library drops the
// bytes it cannot read).
bool append_string(std::string& out, std::string_view text);

// What append_string appends for `text`, quotes included, or npos when
// `text` is not valid UTF-8: up to 6 times its size, so the room is made
// for the exact size before it is written.
std::size_t string_size(std::string_view text);

// Standard base64 with padding, as a JSON string.
void append_base64(std::string& out, std::string_view bytes);

// What append_base64 appends for `bytes` bytes, quotes included.
constexpr std::size_t base64_size(std::size_t bytes) { return (bytes + 2) / 3 * 4 + 2; }

// What a std::string of `capacity` holds on the heap besides its object:
// its block and the heap's own 16 bytes, none while the text fits the
// object's own buffer.
std::size_t string_block(std::size_t capacity);

// The room said no: thrown by meter::charge, caught at the top of the print.
struct out_of_room {};

// Counts what the printer holds and asks the room for more in steps of a
// quarter of it (64 KiB at least), so that a long print asks a few dozen
// times, not once a value. `room` null: no bound. Never less than the
// printer holds: each block is charged before it is taken.
class meter {
public:
    explicit meter(vyro::util::memory_room* room) : m_room(room) {}

    // The printer is about to hold `bytes` more: asked of the room first
    // when that passes what it granted. Throws out_of_room when the room
    // says no (nothing charged then), or what the room throws.
    void charge(std::size_t bytes);
    void release(std::size_t bytes) noexcept { m_held -= bytes < m_held ? bytes : m_held; }

    std::size_t held() const { return m_held; }
    std::size_t peak() const { return m_peak; }

private:
    vyro::util::memory_room* const m_room;
    std::size_t m_held = 0;
    std::size_t m_peak = 0;
    std::size_t m_granted = 0;
};

// Bytes held while it lives, charged when it is made.
class held {
public:
    held(meter& m, std::size_t bytes) : m_meter(m), m_bytes(bytes) { m.charge(bytes); }
    ~held() { m_meter.release(m_bytes); }
    held(const held&) = delete;
    held& operator=(const held&) = delete;

    // Given back before the end of its scope.
    void release() noexcept
    {
        m_meter.release(m_bytes);
        m_bytes = 0;
    }

private:
    meter& m_meter;
    std::size_t m_bytes;
};

// The printer's text, in a block whose growth is charged first: the next
// block is made beside the old one, the text moved into it, and only then
// the old one given back, so that both are counted while both are held. It
// grows by what is needed and as much again up to 64 KiB, then by a quarter,
// so that what it leaves unused stays within a quarter (or 64 KiB). `text`
// must start empty and stay the printer's own; its block stays charged
// until the meter ends.
class growing_text {
public:
    growing_text(std::string& text, meter& m) : m_text(text), m_meter(m) {}

    // `text`, with room for `more` bytes past its end: appending up to that
    // allocates nothing.
    std::string& room_for(std::size_t more)
    {
        if (m_text.capacity() - m_text.size() < more)
            _grow(more);
        return m_text;
    }
    void put(char c) { room_for(1) += c; }
    void put(std::string_view part) { room_for(part.size()).append(part); }
    // The whole text written: moved to a block of its size when the last
    // step left more than a little past its end (a quarter of it at most),
    // so that what the text keeps is what its holder is charged for. The
    // copy is charged while both blocks live.
    void fit();

    const std::string& text() const { return m_text; }

private:
    void _grow(std::size_t more);
    // The text moved to a block of `capacity` (at least its size), the new
    // block charged before it is taken and the old one given back after.
    void _move_to(std::size_t capacity);

    std::string& m_text;
    meter& m_meter;
};

}  // namespace vyro::util::protobuf::json_text
