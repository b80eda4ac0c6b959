#pragma once
// Where the installer window is drawn: a GTK window, the terminal, or
// nowhere (a silent run).
//
// A toolkit window reads the settings of the session and the home it runs
// in: GTK loads the modules the display's settings manager announces
// (Gtk/Modules over XSETTINGS), and fontconfig, X resources and Mesa read
// files below the home, where fonts.conf may name any cache folder to
// write. Whoever controls that desktop or home would run code, and write,
// as the program's user. A root process therefore never opens one: it
// draws on the terminal, and the first line it draws says why.

#include <cstdint>
#include <string>

namespace vyro::appkit {

enum class renderer_kind { window, terminal, none };

struct renderer_choice {
    renderer_kind kind = renderer_kind::terminal;
    // The first line drawn on the terminal when a window was asked for but
    // is not opened; empty when nothing needs saying (the terminal was
    // asked for, or no display opened).
    std::string first_line;
};

// `silent`: nothing is drawn. `terminal_asked`: the terminal was asked for
// by the user. `effective_uid`: the process's effective user. A window
// comes back only for a non-root user who asked for neither; whether a
// display then opens is the window's own affair.
renderer_choice choose_renderer(bool silent, bool terminal_asked, std::uint32_t effective_uid);

}  // namespace vyro::appkit
