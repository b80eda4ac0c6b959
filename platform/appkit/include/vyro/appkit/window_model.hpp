#pragma once
// The installer window as data: what each control shows, which renderers
// (a terminal printer, a GTK window) draw and tests read.
//
// Threads: every member function may be called from any thread; the state is
// guarded by one mutex. Observers are called after each change, outside the
// lock, on the thread that made the change, one change at a time (a second
// change waits until the observers of the first have returned). By
// convention the application changes the window only on its main loop, so
// observers see the changes in the order the screens were posted.
//
// Actions: the button and the window's close box are wired to the
// application through set_button_action / set_close_action; press_button()
// and close() call them on the caller's thread (renderers call them on the
// main loop).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>

namespace vyro::appkit {

struct link {
    std::string text;
    std::string url;
    bool operator==(const link& other) const { return text == other.text && url == other.url; }
};

// Raw transfer figures behind the progress line, for renderers that draw
// their own bar (bytes, rate, time left).
struct transfer_figures {
    int type = 0;  // 0 download, 1 unpacking
    float percent = 0;
    float rate = 0;  // bytes per second
    float downloaded = 0;
    float total = 0;
    // A transfer waits to try again. The rate is that of the others (0 when
    // every transfer waits); no time left is shown until it goes on.
    bool waiting = false;
};

struct window_state {
    std::string screen;  // "welcome", "downloading", ... ; empty before the first
    std::string header;
    std::string description;
    std::optional<link> description_link;
    std::string transfer;

    std::string button_title;
    bool button_visible = true;

    int progress_value = 0;  // 0 to 100
    bool progress_visible = false;
    std::optional<transfer_figures> figures;

    bool logo_visible = true;
    bool logo_has_player = false;
    bool logo_playing = false;

    std::string menu_about;
    std::string menu_quit;
    std::string menu_close;

    bool ordered_front = false;  // brought forward and made key
    bool closed = false;
    std::uint64_t revision = 0;  // counts changes
};

class window_model {
public:
    using observer = std::function<void(const window_state&)>;
    using observer_id = std::uint64_t;

    window_model() = default;
    window_model(const window_model&) = delete;
    window_model& operator=(const window_model&) = delete;

    // Applies `change` under the lock, bumps the revision and tells the
    // observers.
    void update(const std::function<void(window_state&)>& change);
    window_state snapshot() const;

    observer_id add_observer(observer on_change);
    void remove_observer(observer_id id);

    void set_button_action(std::function<void()> action);
    void set_close_action(std::function<void()> action);
    // Calls the button's action when the button is visible; false otherwise.
    bool press_button();
    // Marks the window closed and calls the close action.
    void close();

    // Waits until `predicate` holds for the state or `timeout` ends; true
    // when it held.
    bool wait_for(const std::function<bool(const window_state&)>& predicate, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::mutex m_notify_mutex;
    window_state m_state;
    std::map<observer_id, observer> m_observers;
    observer_id m_next_id = 1;
    std::function<void()> m_button_action;
    std::function<void()> m_close_action;
};

}  // namespace vyro::appkit
