// A desktop's settings manager as tests play it: takes the _XSETTINGS_S0
// selection of the display DISPLAY names and announces one string setting,
// Gtk/Modules = argv[1], the way a session's settings daemon does. Prints
// "ready" once it owns the selection and the settings are on its window,
// then serves until another manager takes the selection or it is killed.
//
// usage: vyro_test_settings_manager <module path>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

void put_card16(std::string& out, std::uint16_t value) { out.append(reinterpret_cast<const char*>(&value), 2); }
void put_card32(std::string& out, std::uint32_t value) { out.append(reinterpret_cast<const char*>(&value), 4); }
void put_padded(std::string& out, const std::string& text)
{
    out += text;
    out.append((4 - text.size() % 4) % 4, '\0');
}

// The _XSETTINGS_SETTINGS property: the host's byte order, serial 0, one
// string setting.
std::string settings_with(const std::string& name, const std::string& value)
{
    const std::uint16_t probe = 1;
    const bool little_endian = *reinterpret_cast<const unsigned char*>(&probe) == 1;
    std::string out;
    out += static_cast<char>(little_endian ? LSBFirst : MSBFirst);
    out.append(3, '\0');
    put_card32(out, 0);           // serial
    put_card32(out, 1);           // settings
    out += static_cast<char>(1);  // a string
    out += '\0';
    put_card16(out, static_cast<std::uint16_t>(name.size()));
    put_padded(out, name);
    put_card32(out, 0);  // last change serial
    put_card32(out, static_cast<std::uint32_t>(value.size()));
    put_padded(out, value);
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: vyro_test_settings_manager <module path>\n", stderr);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fputs("vyro_test_settings_manager: cannot open the display\n", stderr);
        return 1;
    }
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const Window window = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    const Atom selection = XInternAtom(display, ("_XSETTINGS_S" + std::to_string(screen)).c_str(), False);
    const Atom settings = XInternAtom(display, "_XSETTINGS_SETTINGS", False);
    const Atom manager = XInternAtom(display, "MANAGER", False);

    const std::string data = settings_with("Gtk/Modules", argv[1]);
    XChangeProperty(display, window, settings, settings, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    XSelectInput(display, window, StructureNotifyMask);
    XSetSelectionOwner(display, selection, window, CurrentTime);
    if (XGetSelectionOwner(display, selection) != window) {
        std::fputs("vyro_test_settings_manager: cannot take the selection\n", stderr);
        return 1;
    }
    XClientMessageEvent announce{};
    announce.type = ClientMessage;
    announce.window = root;
    announce.message_type = manager;
    announce.format = 32;
    announce.data.l[0] = CurrentTime;
    announce.data.l[1] = static_cast<long>(selection);
    announce.data.l[2] = static_cast<long>(window);
    XSendEvent(display, root, False, StructureNotifyMask, reinterpret_cast<XEvent*>(&announce));
    XSync(display, False);
    std::puts("ready");
    std::fflush(stdout);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == SelectionClear)
            return 0;
    }
}
