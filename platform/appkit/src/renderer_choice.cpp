/*
 * Picks where to draw by ruling out cases in order: a silent run, a wish for the terminal, then
 * root; a window is what remains.
 */
#include "vyro/appkit/renderer_choice.hpp"

namespace vyro::appkit {

renderer_choice choose_renderer(bool silent, bool terminal_asked, std::uint32_t effective_uid)
{
    renderer_choice choice;
    if (silent) {
        choice.kind = renderer_kind::none;
        return choice;
    }
    // The default choice is already the terminal, without a first line.
    if (terminal_asked)
        return choice;
    if (effective_uid == 0) {
        choice.first_line = "Drawing on the terminal: this installer runs as root, which opens no window (a window "
                            "would load the desktop's modules and the home's font and display settings as root)";
        return choice;
    }
    choice.kind = renderer_kind::window;
    return choice;
}

}  // namespace vyro::appkit
