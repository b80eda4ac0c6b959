/*
 * Checks the process-wide argument record and the restart and shutdown calls of the process
 * namespace. Because set_arguments changes state that outlives a test, both fixtures save the
 * record in SetUp and put it back in TearDown. The restart tests point argument zero at a shell
 * script and poll the file it writes, since the started copy runs alongside the test. The last
 * test stops the main run loop from a second thread, then once more before it runs.
 */
#include "vyro/util/process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "vyro/testing/eventually.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"
#include "vyro/kit/exception.hpp"
#include "vyro/kit/run_loop.hpp"

namespace {

namespace process = vyro::util::process;
namespace fs = boost::filesystem;

// Restores the arguments that the test program was started with.
class self_query_test : public ::testing::Test {
protected:
    void SetUp() override { m_saved = process::arguments(); }
    void TearDown() override
    {
        // These pointers borrow from the strings in m_saved, which is enough because set_arguments
        // copies what it is given.
        std::vector<const char*> argv;
        for (const auto& a : m_saved)
            argv.push_back(a.c_str());
        process::set_arguments(static_cast<int>(argv.size()), argv.data());
    }
    void set(std::vector<const char*> argv) { process::set_arguments(static_cast<int>(argv.size()), argv.data()); }
    std::vector<std::string> m_saved;
};

TEST_F(self_query_test, without_a_setter_the_kernels_record_is_used)
{
    // The kernel separates arguments with NUL bytes, so the text before the first one is argument
    // zero.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(m_saved.empty());
    EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')), m_saved[0]);
}

TEST_F(self_query_test, folder_and_name_come_from_argument_zero_as_typed)
{
    struct row {
        const char* zero;
        const char* folder;
        const char* name;
    };
    // Only the last extension is dropped: "tool.old.bin" gives "tool.old". A bare name gives an
    // empty folder, while "./tool" gives ".", and ".." is kept because the path is not resolved.
    const row rows[] = {
        {"/usr/local/bin/quarvo_installer", "/usr/local/bin", "quarvo_installer"},
        {"tool", "", "tool"},
        {"./tool", ".", "tool"},
        {"tool.old.bin", "", "tool.old"},
        {"/Applications/App.app/Contents/MacOS/tool", "/Applications/App.app/Contents/MacOS", "tool"},
        {"../link/to/prog", "../link/to", "prog"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.zero);
        set({r.zero, "--silent"});
        EXPECT_EQ(boost::filesystem::path(r.folder), process::executable_directory());
        EXPECT_EQ(r.name, process::process_name());
    }
}

TEST_F(self_query_test, no_arguments_give_empty_answers)
{
    process::set_arguments(0, nullptr);
    EXPECT_TRUE(process::arguments().empty());
    EXPECT_TRUE(process::executable_directory().empty());
    EXPECT_EQ("", process::process_name());
    set({});
    EXPECT_EQ("", process::process_name());
}

TEST_F(self_query_test, arguments_are_copied)
{
    std::string zero = "/opt/first";
    std::vector<const char*> argv{zero.c_str(), "a", ""};
    process::set_arguments(3, argv.data());
    // The new text has the same ten characters, so it normally lands in the same buffer, and a
    // record that kept the pointer would now show "/opt/other".
    zero.assign("/opt/other");
    EXPECT_EQ((std::vector<std::string>{"/opt/first", "a", ""}), process::arguments());
}

// A script that writes the arguments it was started with, one per line.
class restart_test : public vyro::testing::scratch_root_test {
protected:
    void SetUp() override
    {
        scratch_root_test::SetUp();
        m_saved = process::arguments();
        m_script = m_root / "bin" / "quarvo_tool";
        fs::create_directories(m_script.parent_path());
        // The temporary stream closes at the end of this statement. A script still open for
        // writing could not be executed.
        std::ofstream(m_script.string()) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$0.out\"\n";
        fs::permissions(m_script, fs::perms(0755));
    }
    void TearDown() override
    {
        std::vector<const char*> argv;
        for (const auto& a : m_saved)
            argv.push_back(a.c_str());
        process::set_arguments(static_cast<int>(argv.size()), argv.data());
        // The restarted copies are children of this process: reap them.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        scratch_root_test::TearDown();
    }
    // Gives an empty string while the script has not yet created its output, so callers can poll
    // it.
    std::string written()
    {
        std::ifstream in(m_script.string() + ".out");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    std::vector<std::string> m_saved;
    fs::path m_script;
};

TEST_F(restart_test, starts_argument_zero_with_the_other_arguments_and_then_calls_back)
{
    std::vector<const char*> argv{m_script.c_str(), "--silent", "", "two words"};
    process::set_arguments(static_cast<int>(argv.size()), argv.data());
    int calls = 0;
    process::restart([&] { ++calls; });
    // Read without waiting: the callback must have run before restart returned.
    EXPECT_EQ(1, calls);
    // The shell creates the file before printf fills it, so existence alone is not enough; the
    // last argument and the final newline mark it complete.
    ASSERT_TRUE(vyro::testing::eventually([&] {
        return written().size() > 0 && written().back() == '\n' && written().find("two words") != std::string::npos;
    }));
    // The script would print a blank line for an empty argument. None is expected, so restart must
    // leave the "" out.
    EXPECT_EQ(m_script.string() + "\n--silent\ntwo words\n", written());
}

TEST_F(restart_test, an_empty_callback_is_allowed)
{
    std::vector<const char*> argv{m_script.c_str()};
    process::set_arguments(1, argv.data());
    // Calling an empty std::function would throw, so restart has to test it first.
    process::restart({});
    EXPECT_TRUE(vyro::testing::eventually([&] { return !written().empty(); }));
}

TEST_F(restart_test, a_failed_start_throws_and_skips_the_callback)
{
    std::string missing = (m_root / "bin/missing").string();
    std::vector<const char*> argv{missing.c_str(), "x"};
    process::set_arguments(2, argv.data());
    int calls = 0;
    EXPECT_THROW(process::restart([&] { ++calls; }), vyro::kit::exception);
    EXPECT_EQ(0, calls);

    // With no argument zero there is nothing to start: this case is logged instead of thrown, and
    // the callback is skipped as well.
    process::set_arguments(0, nullptr);
    process::restart([&] { ++calls; });
    EXPECT_EQ(0, calls);
    EXPECT_TRUE(m_log.contains("Error while spawning child process.\n"));
}

TEST(orderly_shutdown_test, stops_the_main_run_loop_and_starts_nothing)
{
    auto loop = vyro::kit::run_loop::main();
    // Stopped from another thread once the loop runs its first job.
    std::promise<void> running;
    auto started = running.get_future();
    // Queued before run(), so the promise is fulfilled only once the loop is really working and
    // the stop hits a running loop.
    loop->post([&running] { running.set_value(); });
    std::thread stopper([&started] {
        started.wait_for(std::chrono::seconds(30));
        process::orderly_restart();
    });
    loop->run();  // returns once stopped
    // The thread uses a future local to this test, so it must end before that goes out of scope.
    stopper.join();
    EXPECT_FALSE(loop->is_running());

    process::orderly_shutdown();
    loop->run();                                     // a stop that came first ends the next run at once
    // -1 means this process has no children at all; a running child would give 0 and an ended one
    // its pid. Children left by an earlier test would therefore fail this too.
    EXPECT_EQ(-1, ::waitpid(-1, nullptr, WNOHANG));  // no child was started
}

}  // namespace
