/*
 * Computes the logo's frames from the index alone, as RGBA pixels or as one character, and keeps
 * no state between calls.
 */
#include "vyro/appkit/logo.hpp"

#include <algorithm>
#include <cmath>

namespace vyro::appkit {

logo_frame make_logo_frame(int index, int size)
{
    size = std::max(size, 8);
    // Also brings negative indexes into range: -1 becomes 11.
    const int step = ((index % logo_frame_count) + logo_frame_count) % logo_frame_count;
    logo_frame frame;
    frame.width = size;
    frame.height = size;
    // All zero, so whatever no dot covers stays transparent.
    frame.rgba.assign(static_cast<std::size_t>(size) * size * 4, 0);
    const double pi = 3.14159265358979323846;
    const double centre = (size - 1) / 2.0;
    const double ring = size * 0.36;
    const double dot = std::max(1.5, size * 0.08);
    for (int d = 0; d < logo_frame_count; ++d) {
        // The quarter turn back puts dot 0 at the top; as y grows downwards, the dots run
        // clockwise.
        const double angle = 2 * pi * d / logo_frame_count - pi / 2;
        const double cx = centre + ring * std::cos(angle);
        const double cy = centre + ring * std::sin(angle);
        // The bright spot is at `step`; the dots behind it fade out.
        const int behind = ((step - d) % logo_frame_count + logo_frame_count) % logo_frame_count;
        // The integer step is 200 / 12 = 16, so the levels fall from 255 to 79. With step 2, dot
        // 11 is 3 behind and gets 207.
        const auto level = static_cast<std::uint8_t>(255 - behind * (200 / logo_frame_count));
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                if (std::hypot(x - cx, y - cy) > dot)
                    continue;
                auto* pixel = &frame.rgba[(static_cast<std::size_t>(y) * size + x) * 4];
                pixel[0] = static_cast<std::uint8_t>(level / 3);
                pixel[1] = static_cast<std::uint8_t>(level * 2 / 3);
                pixel[2] = level;
                pixel[3] = 255;
            }
    }
    return frame;
}

std::string logo_glyph(int index)
{
    static const char* const glyphs[] = {"|", "/", "-", "\\"};
    return glyphs[((index % 4) + 4) % 4];
}

}  // namespace vyro::appkit
