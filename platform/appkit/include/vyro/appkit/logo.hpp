#pragma once
// The looping logo: a small animation of our own, generated in code (a ring
// of dots whose bright spot runs round), as RGBA frames for windows and as
// one glyph per frame for terminals. Pure functions; any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace vyro::appkit {

struct logo_frame {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4, rows top to bottom
};

constexpr int logo_frame_count = 12;
// Frame `index` modulo the count, `size` pixels square (at least 8).
logo_frame make_logo_frame(int index, int size);
// A one-character rendering of frame `index` for terminals.
std::string logo_glyph(int index);

}  // namespace vyro::appkit
