// Screenshots of the installer's GTK window, drawn from the window model by
// the application delegate, on a virtual X display (Xvfb). Each screen is
// captured with xwd once the window reports it has drawn it, converted to
// PNG under <build>/screenshots/ (kept as artefacts), and checked: the
// window's size, not blank, different from every other screen, and the
// progress bar filled further at 90% than at 10%. The keyboard: Return,
// typed through the X server (xdotool), presses each screen's button.

#include "vyro/osx/app_delegate.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "delegate_probe.hpp"
#include "vyro/appkit/window_model.hpp"
#include "vyro/kit/child_process.hpp"
#include "vyro/kit/unique_fd.hpp"
#include "vyro/testing/virtual_display.hpp"

#ifdef VYRO_APPKIT_HAS_GTK
#include "vyro/appkit/gtk_window.hpp"
#endif

// fontconfig keeps the font set it loads for the whole process and never
// frees it; only its own allocations are let off the leak check.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace vyro::osx::testing {
namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using vyro::protocol::updates::Status;

constexpr auto deadline = 60s;
using vyro::testing::find_program;
using vyro::testing::virtual_display;

// Runs the program to its end on the test's display; true when it exited
// with 0. Its standard error goes into the failure message. The display is
// handed on by name: a child of a root process inherits no DISPLAY.
bool run(const std::string& program, const std::vector<std::string>& arguments)
{
    vyro::kit::child_process child("/usr/bin/env");
    const char* display = std::getenv("DISPLAY");
    child.add_argument("DISPLAY=" + std::string(display != nullptr ? display : ""));
    child.add_argument(program);
    for (const auto& argument : arguments)
        child.add_argument(argument);
    const auto result = child.run_and_wait();
    EXPECT_TRUE(result.exited && result.exit_code == 0) << program << " ended with " << result.exit_code << " (signal "
                                                        << result.signal << "): " << result.error_output;
    return result.exited && result.exit_code == 0;
}

struct rgb_image {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;

    std::uint32_t at(int x, int y) const
    {
        const auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
        return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    }
    std::size_t colours() const
    {
        std::set<std::uint32_t> seen;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                seen.insert(at(x, y));
        return seen.size();
    }
    // The pixels of column x between rows top and top + rows.
    std::vector<std::uint32_t> column(int x, int top, int rows) const
    {
        std::vector<std::uint32_t> out;
        for (int y = top; y < top + rows; ++y)
            out.push_back(at(x, y));
        return out;
    }
};

std::size_t differing_pixels(const rgb_image& a, const rgb_image& b)
{
    if (a.width != b.width || a.height != b.height)
        return static_cast<std::size_t>(a.width) * a.height;
    std::size_t count = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            count += a.at(x, y) != b.at(x, y) ? 1 : 0;
    return count;
}

// Reads a binary PPM ("P6", maximum 255) as ImageMagick writes it.
std::optional<rgb_image> read_ppm(const std::string& path, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    in >> magic;
    if (magic != "P6") {
        *error = path + ": not a binary PPM (magic '" + magic + "')";
        return std::nullopt;
    }
    int numbers[3] = {0, 0, 0};
    for (int& number : numbers) {
        in >> std::ws;
        while (in.peek() == '#') {
            std::string comment;
            std::getline(in, comment);
            in >> std::ws;
        }
        in >> number;
    }
    if (!in || numbers[0] <= 0 || numbers[1] <= 0 || numbers[0] > 8192 || numbers[1] > 8192 || numbers[2] != 255) {
        *error = path + ": unexpected PPM header " + std::to_string(numbers[0]) + "x" + std::to_string(numbers[1]) +
                 " max " + std::to_string(numbers[2]);
        return std::nullopt;
    }
    in.get();  // the one white-space byte before the pixels
    rgb_image image;
    image.width = numbers[0];
    image.height = numbers[1];
    image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
    in.read(reinterpret_cast<char*>(image.rgb.data()), static_cast<std::streamsize>(image.rgb.size()));
    if (in.gcount() != static_cast<std::streamsize>(image.rgb.size())) {
        *error = path + ": " + std::to_string(in.gcount()) + " pixel bytes of " + std::to_string(image.rgb.size());
        return std::nullopt;
    }
    return image;
}

#ifdef VYRO_APPKIT_HAS_GTK

using vyro::appkit::gtk::frame_report;

// The frames the window reports, for waiting on a model revision.
class frame_log {
public:
    void record(const frame_report& frame)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_last = frame;
        }
        m_changed.notify_all();
    }
    std::optional<frame_report> wait_for(std::uint64_t revision)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, deadline, [&] { return m_last && m_last->revision >= revision; }))
            return std::nullopt;
        return m_last;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<frame_report> m_last;
};

struct capture {
    rgb_image image;
    frame_report frame;
    std::string png;
};

class installer_screens : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* tool : {"Xvfb", "xwd", "convert"}) {
            m_tools[tool] = find_program(tool);
            if (m_tools[tool].empty())
                GTEST_SKIP() << tool << " is not installed (packages xvfb, x11-apps, imagemagick)";
        }
        m_scratch = fs::temp_directory_path() / fs::unique_path("installer-screens-%%%%-%%%%");
        fs::create_directories(m_scratch);
        m_shots = fs::path(VYRO_BINARY_DIR) / "screenshots";
        fs::create_directories(m_shots);

        const std::string problem = m_display.start(m_tools["Xvfb"], m_scratch);
        ASSERT_EQ("", problem);
        ::setenv("DISPLAY", m_display.display().c_str(), 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        ::setenv("GTK_THEME", "Adwaita", 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);

        app_options options;
        options.arguments = {"quarvo_installer"};
        options.post_to_main = [](std::function<void()> work) { vyro::appkit::gtk::post(std::move(work)); };
        options.log = [](const std::string&) {};
        m_delegate = std::make_unique<app_delegate>(m_window, options);

        std::promise<bool> opened;
        auto ready = opened.get_future();
        m_ui = std::thread([this, &opened] {
            int argc = 1;
            char name[] = "installer_screens";
            char* arguments[] = {name, nullptr};
            char** argv = arguments;
            const bool ok = vyro::appkit::gtk::init(&argc, &argv);
            opened.set_value(ok);
            if (ok)
                vyro::appkit::gtk::run(m_window, [this](const frame_report& frame) { m_frames.record(frame); });
        });
        ASSERT_EQ(std::future_status::ready, ready.wait_for(deadline));
        m_gtk_running = ready.get();
        ASSERT_TRUE(m_gtk_running) << "GTK cannot open display " << m_display.display();
    }

    void TearDown() override
    {
        if (m_ui.joinable()) {
            if (m_gtk_running)
                vyro::appkit::gtk::quit();
            m_ui.join();
        }
        m_delegate.reset();
        m_display.stop();
        boost::system::error_code ignored;
        if (!m_scratch.empty())
            fs::remove_all(m_scratch, ignored);
    }

    // Waits until the model shows what `shown` asks for and the window has
    // drawn it, then captures the window as <name>.png.
    capture shoot(const std::string& name, const std::function<bool(const vyro::appkit::window_state&)>& shown)
    {
        capture out;
        const auto frame = drawn(name, shown);
        if (!frame)
            return out;
        out.frame = *frame;
        const std::string xwd = (m_scratch / (name + ".xwd")).string();
        out.png = (m_shots / (name + ".png")).string();
        const std::string ppm = (m_scratch / (name + ".ppm")).string();
        // The artefact is written under a name of its own and renamed into
        // place: another run of this test may be writing the same picture.
        const std::string part = (m_shots / fs::unique_path("." + name + "-%%%%-%%%%.png")).string();
        if (!run(m_tools["xwd"], {"-silent", "-id", std::to_string(frame->native_id), "-out", xwd}) ||
            !run(m_tools["convert"], {xwd, part}) || !run(m_tools["convert"], {part, "-depth", "8", ppm}))
            return out;
        boost::system::error_code renamed;
        fs::rename(part, out.png, renamed);
        EXPECT_FALSE(renamed) << out.png << ": " << renamed.message();
        std::string error;
        auto image = read_ppm(ppm, &error);
        if (!image) {
            ADD_FAILURE() << name << ": " << error;
            return out;
        }
        out.image = std::move(*image);
        std::cout << "screenshot " << name << ": " << out.png << "\n";
        return out;
    }

    // Waits until the model shows what `shown` asks for and the window has
    // drawn it; the frame, or nothing (a failure) at the deadline.
    std::optional<frame_report> drawn(const std::string& name,
                                      const std::function<bool(const vyro::appkit::window_state&)>& shown)
    {
        std::uint64_t revision = 0;
        EXPECT_TRUE(m_window.wait_for(
            [&](const vyro::appkit::window_state& s) {
                revision = s.revision;
                return shown(s);
            },
            deadline))
            << name << ": the model never showed the screen";
        const auto frame = m_frames.wait_for(revision);
        if (!frame)
            ADD_FAILURE() << name << ": the window drew no frame of revision " << revision;
        return frame;
    }

    static Status progress(float percent)
    {
        Status status;
        status.set_state(Status::UPDATE_DOWNLOADING);
        auto* p = status.mutable_progress();
        p->set_type(Status::DOWNLOAD);
        p->set_percent(percent);
        p->set_rate(2.5f * 1024 * 1024);
        p->set_expected_size(200 * 1024000ull);
        p->set_download_size(static_cast<std::uint64_t>(percent * 2 * 1024000));
        return status;
    }

    std::map<std::string, std::string> m_tools;
    fs::path m_scratch;
    fs::path m_shots;
    virtual_display m_display;
    vyro::appkit::window_model m_window;
    std::unique_ptr<app_delegate> m_delegate;
    frame_log m_frames;
    std::thread m_ui;
    bool m_gtk_running = false;
};

auto on_screen(const std::string& screen)
{
    return [screen](const vyro::appkit::window_state& s) { return s.screen == screen; };
}

auto downloading_at(int value)
{
    return
        [value](const vyro::appkit::window_state& s) { return s.screen == "downloading" && s.progress_value == value; };
}

TEST_F(installer_screens, every_screen_is_drawn_in_the_window_and_differs_from_the_others)
{
    struct shot {
        std::string name;
        bool bar_shown;
        capture taken;
    };
    std::vector<shot> shots;
    auto& d = *m_delegate;

    app_delegate_probe::show_startup_ui(d);
    shots.push_back({"welcome", false, shoot("welcome", on_screen("welcome"))});
    app_delegate_probe::show_downloading_ui(d);
    app_delegate_probe::on_status(d, progress(10));
    shots.push_back({"downloading_10", true, shoot("downloading_10", downloading_at(10))});
    app_delegate_probe::on_status(d, progress(90));
    shots.push_back({"downloading_90", true, shoot("downloading_90", downloading_at(90))});
    Status ready;
    ready.set_state(Status::UPDATE_READY);
    app_delegate_probe::on_status(d, ready);
    shots.push_back({"downloaded", false, shoot("downloaded", on_screen("downloaded"))});
    app_delegate_probe::show_already_installed_ui(d);
    shots.push_back({"already_installed", false, shoot("already_installed", on_screen("already_installed"))});
    app_delegate_probe::show_legacy_installed_ui(d);
    shots.push_back({"legacy_installed", false, shoot("legacy_installed", on_screen("legacy_installed"))});
    Status failure;
    failure.set_state(Status::UPDATER_ERROR);
    failure.set_error_code(6);
    app_delegate_probe::on_status(d, failure);
    shots.push_back({"error", false, shoot("error", on_screen("error"))});

    for (const auto& s : shots) {
        SCOPED_TRACE(s.name);
        const auto& image = s.taken.image;
        EXPECT_EQ(vyro::appkit::gtk::window_width, s.taken.frame.width);
        EXPECT_EQ(vyro::appkit::gtk::window_height, s.taken.frame.height);
        EXPECT_EQ(s.taken.frame.width, image.width);
        EXPECT_EQ(s.taken.frame.height, image.height);
        // Text is drawn with smoothed edges: a screen with texts on it has
        // many shades, a blank or single-fill window a handful.
        EXPECT_GE(image.colours(), 16u);
        EXPECT_EQ(s.bar_shown, s.taken.frame.bar_width > 0);
    }
    for (std::size_t i = 0; i < shots.size(); ++i)
        for (std::size_t j = i + 1; j < shots.size(); ++j) {
            SCOPED_TRACE(shots[i].name + " against " + shots[j].name);
            EXPECT_GT(differing_pixels(shots[i].taken.image, shots[j].taken.image), 100u);
        }

    // The bar: at 10% its middle column looks like its unfilled end, at 90%
    // like its filled start.
    const auto& low = shots[1].taken;
    const auto& high = shots[2].taken;
    ASSERT_GT(low.frame.bar_width, 20);
    ASSERT_EQ(low.frame.bar_x, high.frame.bar_x);
    ASSERT_EQ(low.frame.bar_y, high.frame.bar_y);
    const int x = low.frame.bar_x, y = low.frame.bar_y, w = low.frame.bar_width, h = low.frame.bar_height;
    const auto middle = [&](const capture& c) { return c.image.column(x + w / 2, y, h); };
    EXPECT_EQ(low.image.column(x + w * 3 / 4, y, h), middle(low)) << "unfilled at 10%";
    EXPECT_EQ(high.image.column(x + w / 4, y, h), middle(high)) << "filled at 90%";
    EXPECT_NE(middle(low), middle(high)) << "the bar's middle did not change between 10% and 90%";
}

TEST_F(installer_screens, return_presses_the_button_of_every_screen_that_shows_one)
{
    const std::string xdotool = find_program("xdotool");
    if (xdotool.empty())
        GTEST_SKIP() << "xdotool is not installed (package xdotool)";
    // The presses, by the screen shown when each came.
    std::mutex mutex;
    std::condition_variable pressed;
    std::vector<std::string> presses;
    m_window.set_button_action([&] {
        const std::string screen = m_window.snapshot().screen;
        std::lock_guard<std::mutex> lock(mutex);
        presses.push_back(screen);
        pressed.notify_all();
    });
    // One xdotool run: the window takes the input focus, then Return is
    // typed through the XTEST extension, as a keyboard types it.
    const auto type_return = [&](const frame_report& frame) {
        run(xdotool, {"windowfocus", std::to_string(frame.native_id), "key", "Return"});
    };
    auto& d = *m_delegate;
    std::vector<std::string> expected;
    const auto press_on = [&](const std::string& screen, const std::function<void()>& show) {
        SCOPED_TRACE(screen);
        show();
        const auto frame = drawn(screen, on_screen(screen));
        ASSERT_TRUE(frame);
        type_return(*frame);
        expected.push_back(screen);
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(pressed.wait_for(lock, deadline, [&] { return presses.size() >= expected.size(); }))
            << "Return did not press the button";
        EXPECT_EQ(expected, presses);
    };

    press_on("welcome", [&] { app_delegate_probe::show_startup_ui(d); });
    // The downloading screen hides the button, and with it the focus:
    // Return there presses nothing (an extra entry above would show it),
    // and the downloaded screen's button takes the focus back.
    app_delegate_probe::show_downloading_ui(d);
    const auto downloading = drawn("downloading", on_screen("downloading"));
    ASSERT_TRUE(downloading);
    type_return(*downloading);
    Status ready;
    ready.set_state(Status::UPDATE_READY);
    press_on("downloaded", [&] { app_delegate_probe::on_status(d, ready); });
    press_on("already_installed", [&] { app_delegate_probe::show_already_installed_ui(d); });
    press_on("legacy_installed", [&] { app_delegate_probe::show_legacy_installed_ui(d); });
    Status failure;
    failure.set_state(Status::UPDATER_ERROR);
    failure.set_error_code(6);
    press_on("error", [&] { app_delegate_probe::on_status(d, failure); });
}

#else

TEST(installer_screens, every_screen_is_drawn_in_the_window_and_differs_from_the_others)
{
    GTEST_SKIP() << "the GTK window is not built (no gtk+-3.0 development files)";
}

TEST(installer_screens, return_presses_the_button_of_every_screen_that_shows_one)
{
    GTEST_SKIP() << "the GTK window is not built (no gtk+-3.0 development files)";
}

#endif

}  // namespace
}  // namespace vyro::osx::testing
