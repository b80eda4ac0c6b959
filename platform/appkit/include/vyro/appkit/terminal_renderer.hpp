#pragma once
// Draws the window model as text: the header, the description with its link,
// the transfer line, a progress bar and the button. On a download with known
// totals the bar line also shows the bytes done and total, the rate and the
// time left.
//
// render() is a pure function of the state and the frame number of the logo
// spinner. terminal_renderer observes a model and writes a new rendering to
// its output each time the rendering changes (on the thread of the change,
// serialised by the model). The output must outlive the renderer.

#include <cstdio>
#include <mutex>
#include <string>

#include "vyro/appkit/window_model.hpp"

namespace vyro::appkit {

// "12.3 MB" style sizes (powers of 1024), "1.2 MB/s" rates, "1:05" durations.
std::string format_bytes(double bytes);
std::string format_duration(double seconds);
// "[#####.....]  45%  12.3 MB / 27.0 MB  1.2 MB/s  0:13 left" (width = bar cells);
// "... 12.3 MB / 27.0 MB  1.2 MB/s  waiting to retry" while a transfer waits
// to retry and others go on, "... 12.3 MB / 27.0 MB  waiting to retry" while
// no bytes come.
std::string progress_line(const window_state& state, int width);

std::string render(const window_state& state, unsigned frame);

class terminal_renderer {
public:
    terminal_renderer(window_model& model, std::FILE* output);
    ~terminal_renderer();
    terminal_renderer(const terminal_renderer&) = delete;
    terminal_renderer& operator=(const terminal_renderer&) = delete;

private:
    void draw(const window_state& state);

    window_model& m_model;
    std::FILE* m_output;
    window_model::observer_id m_observer;
    std::mutex m_mutex;
    std::string m_last;
    unsigned m_frame = 0;
};

}  // namespace vyro::appkit
