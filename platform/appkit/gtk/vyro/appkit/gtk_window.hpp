#pragma once
// The window model drawn by a GTK 3 window: header, description with its
// link, the logo animation, the progress bar, the transfer line and the
// button. Built only when the GTK development files are present.
//
// Threads: init, run and the drawing happen on the thread that calls run
// (the main thread); post and quit may be called from any thread.

#include <functional>

#include "vyro/appkit/window_model.hpp"

namespace vyro::appkit::gtk {

// False when no display can be opened.
bool init(int* argc, char*** argv);
// Runs `work` on the GTK main loop.
void post(std::function<void()> work);
// Shows the window and runs the GTK main loop until quit().
void run(window_model& model);
void quit();

}  // namespace vyro::appkit::gtk
