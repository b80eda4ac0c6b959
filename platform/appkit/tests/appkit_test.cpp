/*
 * Tests the string table, the terminal text, the choice of renderer, the window model and the logo
 * frames. The drawing tests call render and progress_line directly and compare the returned
 * strings, so they need no terminal. Tests built on a table of cases name the current row with
 * SCOPED_TRACE, so a failure tells which row it came from. The first test reads the file named by
 * VYRO_APPKIT_STRINGS at run time, so the build must define that macro as a path that can be
 * opened.
 */
#include "vyro/appkit/strings_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "vyro/appkit/logo.hpp"
#include "vyro/appkit/renderer_choice.hpp"
#include "vyro/appkit/terminal_renderer.hpp"
#include "vyro/appkit/window_model.hpp"

namespace vyro::appkit {
namespace {

TEST(strings_table, english_table_has_every_window_key)
{
    // The keys the installer window looks up.
    const std::vector<std::string> keys = {"INSTALLER_APPLICATION_NAME",
                                           "INSTALLER_TERMS_OF_SERVICE_AGREEMENT_TEXT",
                                           "INSTALLER_TERMS_OF_SERVICE_AGREEMENT_LINK_TEXT",
                                           "INSTALLER_TERMS_OF_SERVICE_AGREEMENT_LINK",
                                           "INSTALLER_INSTALL_BUTTON",
                                           "INSTALLER_MENU_ABOUT",
                                           "INSTALLER_MENU_QUIT",
                                           "INSTALLER_MENU_CLOSE",
                                           "INSTALLER_DESCRIPTION_ALREADY_INSTALLED",
                                           "INSTALLER_DESCRIPTION_LEGACY_INSTALLED",
                                           "INSTALLER_EXIT_BUTTON",
                                           "INSTALLER_HEADER_DOWNLOADING",
                                           "INSTALLER_DESCRIPTION_DOWNLOADING",
                                           "INSTALLER_STEP_INITIALIZE",
                                           "INSTALLER_DESCRIPTION_DOWNLOADING_1",
                                           "INSTALLER_DESCRIPTION_DOWNLOADING_2",
                                           "INSTALLER_DESCRIPTION_DOWNLOADING_3",
                                           "INSTALLER_UNCOMPRESSING",
                                           "INSTALLER_TRANSFER_REMAINING",
                                           "INSTALLER_RETRY_COUNTDOWN",
                                           "INSTALLER_HEADER_DOWNLOADED",
                                           "INSTALLER_DESCRIPTION_DOWNLOADED",
                                           "INSTALLER_INSTALL_AND_LAUNCH_BUTTON",
                                           "INSTALLER_ERROR_INITIALIZE",
                                           "INSTALLER_ERROR_WRITE",
                                           "INSTALLER_ERROR_TIMEOUT",
                                           "INSTALLER_ERROR_SUMMARY",
                                           "INSTALLER_ERROR_GENERIC",
                                           "INSTALLER_FAILURE_PREFIX"};
    const auto& english = strings_table::english();
    // Equal counts, together with the loop below finding each key, mean the table has no key
    // beyond this list. A key added to the resource file must be added here too.
    EXPECT_EQ(keys.size(), english.entries().size());
    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(english.localized(key).empty());
    }
    // The built-in copy is the resource file, parsed.
    std::ifstream in(VYRO_APPKIT_STRINGS);
    std::stringstream text;
    text << in.rdbuf();
    const auto file = strings_table::parse(text.str());
    // Stops the test on failure, because file is dereferenced next.
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->entries(), english.entries());
    // An unknown key gives an empty text, which is why the loop above can treat an empty text as a
    // missing key.
    EXPECT_EQ("", english.localized("NO_SUCH_KEY"));
}

TEST(strings_table, syntax_cases)
{
    // Rows with ok set are checked by key and value, the others by error, which needs to be only a
    // part of the message.
    struct row {
        std::string name, text;
        bool ok;
        std::string key, value, error;
    };
    const std::vector<row> rows = {
        {"plain entry", R"("A" = "b";)", true, "A", "b", ""},
        {"comments and blank lines", "/* c\n */\n// line\n\"A\"\t=\n\"b\" ;\n", true, "A", "b", ""},
        {"escapes", R"("A" = "q\"b\\s\n\u00e9";)", true, "A", "q\"b\\s\n\xc3\xa9", ""},
        {"later entry wins", R"("A" = "1"; "A" = "2";)", true, "A", "2", ""},
        {"missing semicolon", "\"A\" = \"b\"\n\"C\" = \"d\";", false, "", "", "line 2: expected ';'"},
        {"unterminated text", "\n\n\"A\" = \"b;", false, "", "", "line 3: text without closing quote"},
        {"unterminated comment", "/* x", false, "", "", "line 1: comment without end"},
        {"unknown escape", R"("A" = "\q";)", false, "", "", "unknown escape \\q"},
        {"surrogate escape", R"("A" = "\ud800";)", false, "", "", "surrogate"},
        {"short unicode escape", R"("A" = "\u12)", false, "", "", "short \\u escape"},
        {"bare word", "A = \"b\";", false, "", "", "line 1: expected '\"'"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string error;
        const auto table = strings_table::parse(r.text, &error);
        // Must stop the row on a mismatch, since the next check dereferences table. The parser's
        // message is printed with the failure.
        ASSERT_EQ(r.ok, table.has_value()) << error;
        if (r.ok)
            EXPECT_EQ(r.value, table->localized(r.key));
        else
            EXPECT_NE(std::string::npos, error.find(r.error)) << error;
    }
}

TEST(strings_table, oversized_and_missing_files_are_refused)
{
    std::string error;
    // One byte above the limit. The message is checked as well, so that a refusal for another
    // reason does not pass.
    EXPECT_FALSE(strings_table::parse(std::string(strings_table::max_size + 1, ' '), &error));
    EXPECT_NE(std::string::npos, error.find("larger than the limit"));
    EXPECT_FALSE(strings_table::load("/nonexistent/Localizable.strings", &error));
    // The message must name the path, so that a reader of it knows which file failed.
    EXPECT_NE(std::string::npos, error.find("/nonexistent/Localizable.strings"));
    // Deep or long inputs are one linear pass.
    std::string many;
    // The keys K0 to K19999 are all different, so a count of 20000 shows that no entry was lost or
    // merged.
    for (int i = 0; i < 20000; ++i)
        many += "\"K" + std::to_string(i) + "\"=\"v\";";
    const auto table = strings_table::parse(many);
    ASSERT_TRUE(table);
    EXPECT_EQ(20000u, table->entries().size());
}

TEST(terminal_rendering, progress_line_shows_bytes_rate_and_time_left)
{
    window_state state;
    state.progress_visible = true;
    state.progress_value = 50;
    // With 5 MB of 10 MB left at 1 MB/s, the time left is 5 seconds. The expected "0:05" is worked
    // out from these figures and not from progress_value, which sets only the bar and the
    // percentage.
    state.figures = transfer_figures{0, 50, 1024 * 1024, 5 * 1024 * 1024, 10 * 1024 * 1024, false};
    EXPECT_EQ("[#####.....]  50%  5.0 MB / 10.0 MB  1.0 MB/s  0:05 left", progress_line(state, 10));
    // A zero rate keeps its place in the line as "0 B/s", and the unknown time shows as the
    // placeholder.
    state.figures->rate = 0;
    EXPECT_EQ("[#####.....]  50%  5.0 MB / 10.0 MB  0 B/s  --:-- left", progress_line(state, 10));
    // One transfer waits to retry while the others go on: their rate shows,
    // but no time left, which the waiting one makes unknown; while every
    // transfer waits (rate 0) neither does.
    state.figures->rate = 1024 * 1024;
    state.figures->waiting = true;
    EXPECT_EQ("[#####.....]  50%  5.0 MB / 10.0 MB  1.0 MB/s  waiting to retry", progress_line(state, 10));
    // While waiting, a zero rate is left out altogether, unlike the "0 B/s" of the case above.
    state.figures->rate = 0;
    EXPECT_EQ("[#####.....]  50%  5.0 MB / 10.0 MB  waiting to retry", progress_line(state, 10));
    state.figures->waiting = false;
    state.figures->type = 1;  // unpacking: no byte counts
    EXPECT_EQ("[#####.....]  50%", progress_line(state, 10));
    // The figures still have type 1, so only the bar and the percentage are expected.
    state.progress_value = 250;  // clamped
    EXPECT_EQ("[##########] 100%", progress_line(state, 10));
    // 3661 is 3600 + 60 + 1, which covers the form with hours and the zero padding of minutes and
    // seconds.
    EXPECT_EQ("1:01:01", format_duration(3661));
    EXPECT_EQ("0 B", format_bytes(-5));
}

TEST(terminal_rendering, screen_shows_texts_link_and_button_only_when_visible)
{
    // button_visible and progress_visible are not set here, so the test also relies on their
    // defaults: the button shows and the progress line does not.
    window_state state;
    state.header = "Acme Quarvo";
    // The trailing space matters, because render adds none between the description and the link
    // text.
    state.description = "Agree to the ";
    state.description_link = link{"terms", "https://x.example/t"};
    state.button_title = "Install";
    const auto text = render(state, 0);
    EXPECT_NE(std::string::npos, text.find("Acme Quarvo"));
    EXPECT_NE(std::string::npos, text.find("Agree to the terms <https://x.example/t>"));
    EXPECT_NE(std::string::npos, text.find("[ Install ]"));
    // A percent sign comes only from the progress line, so its absence shows that the line was
    // left out.
    EXPECT_EQ(std::string::npos, text.find("%"));
    state.button_visible = false;
    EXPECT_EQ(std::string::npos, render(state, 0).find("[ Install ]"));
}

TEST(terminal_rendering, texts_from_outside_reach_the_terminal_without_their_controls)
{
    // A brand a server named, or a URL, may carry an 8-bit CSI, an escape
    // sequence or a right-to-left override.
    window_state state;
    state.header = "Acme\x1b[2J Quarvo";
    // The literal is split because a hex escape takes in all hex digits that follow: unsplit, the
    // 3 and 1 would become part of \x9b.
    state.description = "Get \xc2\x9b"
                        "31m";
    state.description_link = link{"terms\xe2\x80\xae", "https://x.example/\x07"};
    state.transfer = "Step\r1";
    state.button_title = "Install\x1b]0;owned\x07";
    const auto text = render(state, 0);
    // The raw bytes must be gone from the whole screen, whichever field brought them.
    for (const char* raw : {"\x1b", "\xc2\x9b", "\xe2\x80\xae", "\x07", "\r"})
        EXPECT_EQ(std::string::npos, text.find(raw)) << text;
    // The controls are turned into visible escape text, not dropped, so a reader can still see
    // what the field held.
    EXPECT_NE(std::string::npos, text.find("Acme\\x1b[2J Quarvo")) << text;
    EXPECT_NE(std::string::npos, text.find("Get \\u009b31m")) << text;
    EXPECT_NE(std::string::npos, text.find("terms\\u202e <https://x.example/\\x07>")) << text;
    // The screen's own line breaks stay.
    EXPECT_EQ(5, std::count(text.begin(), text.end(), '\n')) << text;
}

// Root opens no window whatever it is asked, and says why only where a
// window was wanted; a user's window mode is left to the window.
TEST(renderer_choice, root_never_gets_a_window_and_says_why_where_one_was_wanted)
{
    // The first three fields are the arguments of choose_renderer, the last two the expected
    // result.
    struct choice_case {
        bool silent;
        bool terminal_asked;
        std::uint32_t uid;
        renderer_kind kind;
        bool says_why;
    };
    // Silent gives no renderer for either uid. Only the fourth case, root with neither silent nor
    // terminal asked, has a wish for a window to turn down, so only it expects a reason.
    const choice_case cases[] = {
        {false, false, 1000, renderer_kind::window, false}, {false, true, 1000, renderer_kind::terminal, false},
        {true, false, 1000, renderer_kind::none, false},    {false, false, 0, renderer_kind::terminal, true},
        {false, true, 0, renderer_kind::terminal, false},   {true, false, 0, renderer_kind::none, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("uid " + std::to_string(c.uid) + (c.silent ? ", silent" : "") +
                     (c.terminal_asked ? ", terminal asked" : ""));
        const renderer_choice choice = choose_renderer(c.silent, c.terminal_asked, c.uid);
        EXPECT_EQ(c.kind, choice.kind);
        // Compares two truth values, so the reason must also be absent where says_why is false.
        EXPECT_EQ(c.says_why, choice.first_line.find("runs as root") != std::string::npos) << choice.first_line;
        // The text has to stay a single line in every case, also when it gives the reason.
        EXPECT_EQ(std::string::npos, choice.first_line.find('\n'));
    }
}

TEST(window_model, observers_see_every_change_and_press_needs_a_visible_button)
{
    window_model model;
    std::vector<std::string> seen;
    // Adding an observer does not send it the current state: the first entry in seen comes from
    // the first update.
    const auto id = model.add_observer([&](const window_state& s) { seen.push_back(s.screen); });
    int presses = 0;
    model.set_button_action([&] { ++presses; });
    model.update([](window_state& s) { s.screen = "welcome"; });
    // No update has touched button_visible yet, so this relies on the button being visible by
    // default.
    EXPECT_TRUE(model.press_button());
    model.update([](window_state& s) {
        s.screen = "downloading";
        s.button_visible = false;
    });
    // The action is still set, so the refusal comes from the hidden button alone; presses must
    // stay at 1.
    EXPECT_FALSE(model.press_button());
    model.remove_observer(id);
    model.update([](window_state& s) { s.screen = "after"; });
    // "after" is missing because the observer was removed before that update.
    EXPECT_EQ((std::vector<std::string>{"welcome", "downloading"}), seen);
    EXPECT_EQ(1, presses);
    // Three updates were made. The presses and the removal of the observer do not raise the
    // revision.
    EXPECT_EQ(3u, model.snapshot().revision);

    bool closed = false;
    model.set_close_action([&] { closed = true; });
    // The observer is gone and the button hidden, yet close still runs its action and marks the
    // state closed.
    model.close();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(model.snapshot().closed);
}

TEST(window_model, wait_for_sees_a_change_made_on_another_thread)
{
    window_model model;
    // The writer may finish before the wait begins. That is no lost wakeup, because wait_for tests
    // the predicate before it blocks.
    std::thread writer([&] { model.update([](window_state& s) { s.screen = "error"; }); });
    // The 30 seconds are only an upper bound for a slow machine; the wait ends as soon as the
    // predicate holds.
    EXPECT_TRUE(model.wait_for([](const window_state& s) { return s.screen == "error"; }, std::chrono::seconds(30)));
    // A std::thread destroyed while still joinable ends the program, and the writer uses model, so
    // it must be joined before both go out of scope.
    writer.join();
}

TEST(logo, frames_differ_and_loop)
{
    const auto first = make_logo_frame(0, 32);
    const auto second = make_logo_frame(1, 32);
    // Four bytes for each pixel of a 32 by 32 frame, 4096 in all. Stops here on a wrong size,
    // before the contents are compared.
    ASSERT_EQ(32u * 32u * 4u, first.rgba.size());
    EXPECT_NE(first.rgba, second.rgba);
    // One full period later, or earlier for the negative index below, must give the same picture
    // as frame 0.
    EXPECT_EQ(first.rgba, make_logo_frame(logo_frame_count, 32).rgba);
    EXPECT_EQ(first.rgba, make_logo_frame(-logo_frame_count, 32).rgba);
    // A requested size of 1 is raised to 8.
    EXPECT_EQ(8, make_logo_frame(0, 1).width);
}

}  // namespace
}  // namespace vyro::appkit
