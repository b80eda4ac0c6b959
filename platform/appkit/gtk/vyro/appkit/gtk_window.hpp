#pragma once
// The window model drawn by a GTK 3 window: header, description with its
// link, the logo animation, the progress bar, the transfer line and the
// button. Built only when the GTK development files are present.
//
// Threads: init, run and the drawing happen on the thread that calls run
// (the main thread); post and quit may be called from any thread.
//
// The window opens at window_width x window_height; every screen's texts
// wrap or are cut short so that none makes it grow.

#include <cstdint>
#include <functional>

#include "vyro/appkit/window_model.hpp"

namespace vyro::appkit::gtk {

constexpr int window_width = 520;
constexpr int window_height = 360;

// A frame the window has drawn, reported once the display server holds it
// (what a screen capture of the window then shows).
struct frame_report {
    std::uint64_t revision = 0;   // the model revision the frame shows
    unsigned long native_id = 0;  // the window's X11 id; 0 on other displays
    int width = 0;                // the window's size in pixels
    int height = 0;
    // The progress bar's place in the window; width 0 while it is hidden.
    int bar_x = 0;
    int bar_y = 0;
    int bar_width = 0;
    int bar_height = 0;
};

// False when no display can be opened.
bool init(int* argc, char*** argv);
// Runs `work` on the GTK main loop.
void post(std::function<void()> work);
// Shows the window and runs the GTK main loop until quit(). `on_frame`, when
// set, is called on the GTK thread after each frame; every change of the
// model is followed by at least one frame.
void run(window_model& model, std::function<void(const frame_report&)> on_frame = {});
void quit();

}  // namespace vyro::appkit::gtk
