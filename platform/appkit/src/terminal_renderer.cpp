/*
 * Turns the window state into a few lines of text and writes them to a stdio stream. The
 * constructor subscribes to the window_model, so each change arrives at draw, which has render
 * build the whole screen and writes it only if it differs from the one before. render takes its
 * bar from progress_line, which in turn uses format_bytes and format_duration. The last text and
 * the frame counter are kept in the renderer, and the formatting functions keep no state between
 * calls.
 */
#include "vyro/appkit/terminal_renderer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "vyro/appkit/logo.hpp"
#include "vyro/kit/names.hpp"

namespace vyro::appkit {

namespace {

// The format must hold exactly one conversion, for a double; output beyond 63 characters is cut.
std::string printf_text(const char* format, double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

}  // namespace

std::string format_bytes(double bytes)
{
    // Written as a negation so that NaN, which fails every comparison, also ends here.
    if (!(bytes > 0))
        return "0 B";
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    int unit = 0;
    // 1536 is divided once and prints as "1.5 KB". The unit stops at index 4, so larger values
    // stay in TB.
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    return printf_text(unit == 0 ? "%.0f" : "%.1f", bytes) + " " + units[unit];
}

std::string format_duration(double seconds)
{
    // NaN, negative values and anything above 99:59:59 (359999 s) give the placeholder.
    if (!(seconds >= 0) || seconds > 359999)
        return "--:--";
    // Rounding up keeps 0.2 s from showing as 0:00.
    const auto whole = static_cast<long>(std::ceil(seconds));
    char buffer[32];
    if (whole >= 3600)
        std::snprintf(buffer, sizeof buffer, "%ld:%02ld:%02ld", whole / 3600, (whole / 60) % 60, whole % 60);
    else
        std::snprintf(buffer, sizeof buffer, "%ld:%02ld", whole / 60, whole % 60);
    return buffer;
}

std::string progress_line(const window_state& state, int width)
{
    width = std::max(width, 1);
    const int value = std::clamp(state.progress_value, 0, 100);
    // Rounds down, so the bar is full only at 100: at width 30, 99 fills 29 cells.
    const int filled = value * width / 100;
    std::string line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                       std::string(static_cast<std::size_t>(width - filled), '.') + "] ";
    line += printf_text("%3.0f", value) + "%";
    if (state.figures && state.figures->type == 0 && state.figures->total > 0) {
        const auto& f = *state.figures;
        line += "  " + format_bytes(f.downloaded) + " / " + format_bytes(f.total);
        // While one transfer waits the others' bytes go on coming: their
        // rate is shown, but no time left, which the waiting one makes
        // unknown.
        if (f.waiting)
            return line + (f.rate > 0 ? "  " + format_bytes(f.rate) + "/s" : std::string()) + "  waiting to retry";
        line += "  " + format_bytes(f.rate) + "/s";
        // Avoids a division by zero; format_duration prints -1 as "--:--".
        const double left = f.rate > 0 ? (f.total - f.downloaded) / f.rate : -1;
        line += "  " + format_duration(left) + " left";
    }
    return line;
}

std::string render(const window_state& state, unsigned frame)
{
    // Texts can come from outside (the brand a server names, a URL): a
    // terminal control in them must not reach the terminal.
    using vyro::kit::printable_text;
    std::string out;
    out += "+-- " + printable_text(state.header) + " ";
    if (state.logo_visible && state.logo_playing)
        out += logo_glyph(static_cast<int>(frame)) + " ";
    out += "\n";
    out += "| " + printable_text(state.description);
    if (state.description_link)
        out += printable_text(state.description_link->text) + " <" + printable_text(state.description_link->url) + ">";
    out += "\n";
    if (state.progress_visible)
        out += "| " + progress_line(state, 30) + "\n";
    if (!state.transfer.empty())
        out += "| " + printable_text(state.transfer) + "\n";
    if (state.button_visible && !state.button_title.empty())
        out += "| [ " + printable_text(state.button_title) + " ]  (press Enter)\n";
    out += "+--\n";
    return out;
}

terminal_renderer::terminal_renderer(window_model& model, std::FILE* output) : m_model(model), m_output(output)
{
    // The callback holds this, so it must be unregistered before the renderer's members go.
    m_observer = m_model.add_observer([this](const window_state& state) { draw(state); });
}

terminal_renderer::~terminal_renderer() { m_model.remove_observer(m_observer); }

void terminal_renderer::draw(const window_state& state)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string text = render(state, m_frame);
    if (text == m_last)
        return;
    // The frame advances only after a write, so a skipped redraw does not move the logo on.
    ++m_frame;
    m_last = text;
    std::fputs(text.c_str(), m_output);
    std::fflush(m_output);
}

}  // namespace vyro::appkit
