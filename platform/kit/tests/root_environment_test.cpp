/*
 * Checks which environment entries a root process keeps, hands to its children and starts with.
 * The filter tests pass entry lists straight to roots_environment and compare the whole result.
 * The roots_children tests set variables in this process, start bash children that copy their own
 * /proc environ into a scratch file, and read that file back. The root_restart tests run a helper
 * program under env -i and parse the record it appends. Both fixtures skip unless the tests run as
 * root, and the cases for another user also need such a user to be available.
 */
#include "vyro/kit/root_environment.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vyro/kit/child_process.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

namespace fs = boost::filesystem;
using vyro::kit::child_process;
using vyro::kit::roots_environment;
using vyro::kit::roots_search_path;
using vyro::testing::read_file;
using vyro::testing::write_file;

// Each kept list expected below ends with this entry, whatever PATH came in: with
// PATH=/home/her/bin in the input, this is the only PATH left.
const std::string fixed_path = std::string("PATH=") + roots_search_path;

// A null-terminated list of `texts`, valid while they are.
std::vector<const char*> list_of(const std::vector<std::string>& texts)
{
    std::vector<const char*> list;
    for (const auto& text : texts)
        list.push_back(text.c_str());
    // The null pointer ends the list the way envp ends. With no texts it is the only element, so
    // data() still points at a valid, empty list.
    list.push_back(nullptr);
    return list;
}

// Both temporary lists live until the end of the full expression, so their pointers hold for the
// whole call. The default for own becomes a list with only its terminator: no settings of the
// program's own.
std::vector<std::string> kept_of(const std::vector<std::string>& entries, const std::vector<std::string>& own = {})
{
    return roots_environment(list_of(entries).data(), list_of(own).data());
}

// The lines of `text`.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no line, but empty lines in between are kept: "a\n\nb\n" gives "a", ""
    // and "b", and an empty text gives no lines.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// What another user's session hands on through `sudo -E` or `su -c`, each
// naming a file, a module, a listener or a search path of hers.
const std::vector<std::string> her_session = {
    "HOME=/home/her",
    "PATH=/home/her/bin:/usr/bin:/bin",
    "OPENSSL_CONF=/home/her/openssl.cnf",
    "OPENSSL_MODULES=/home/her/modules",
    "SSLKEYLOGFILE=/etc/nologin",
    "http_proxy=http://127.0.0.1:3128",
    "https_proxy=http://127.0.0.1:3128",
    "HTTPS_PROXY=http://127.0.0.1:3128",
    "ALL_PROXY=socks5://127.0.0.1:1080",
    "no_proxy=*",
    "CURL_CA_BUNDLE=/home/her/ca.pem",
    "TZ=:/home/her/zone",
    "TZDIR=/home/her/zoneinfo",
    "BASH_ENV=/home/her/bash_env",
    "ENV=/home/her/sh_env",
    "LD_LIBRARY_PATH=/home/her/lib",
    "GCONV_PATH=/home/her/gconv",
    "XDG_CONFIG_HOME=/home/her/.config",
    "XDG_RUNTIME_DIR=/run/user/1000",
    "XDG_DATA_DIRS=/home/her/share",
    "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
    "DISPLAY=:0",
    "GTK_MODULES=her",
    "QUARVO_BRAND_URL=http://127.0.0.1:8080/brand",
};

// Whole vectors are compared, so order counts as well as content: surviving entries stay in the
// order they came in, and the fixed PATH comes last.
TEST(roots_environment, keeps_its_list_and_drops_everything_else)
{
    struct kept_case {
        const char* name;
        std::vector<std::string> environment;
        std::vector<std::string> own;
        std::vector<std::string> kept;
    };
    std::vector<std::string> session = her_session;
    // These six entries are all that the first case expects to survive, next to the fixed PATH.
    session.insert(session.end(), {"SUDO_UID=1000", "TERM=xterm-256color", "LANG=de_DE.UTF-8", "LC_ALL=C",
                                   "LC_MESSAGES=pt_BR.UTF-8@euro", "LANGUAGE=de:en"});
    // Names match whole: the own setting QUARVO_STALL keeps QUARVO_STALL=90 but not
    // QUARVO_STALL_MORE=2. A dropped first entry is not replaced by a later one of the same name:
    // LANG=/home/her/locale goes, and LANG=C after it goes too, because getenv would have returned
    // the first. An empty value is still a value, so LC_ALL= stays, while LC_=x does not. SUDO_UID
    // and VYRO_FS_ROOT pass without a check of their values.
    const std::vector<kept_case> cases = {
        {"her session handed on",
         session,
         {},
         {"SUDO_UID=1000", "TERM=xterm-256color", "LANG=de_DE.UTF-8", "LC_ALL=C", "LC_MESSAGES=pt_BR.UTF-8@euro",
          "LANGUAGE=de:en", fixed_path}},
        {"nothing at all", {}, {}, {fixed_path}},
        {"locale and terminal names that are paths",
         {"LANG=/home/her/locale", "LC_CTYPE=../../home/her/locale", "LC_TIME=de_DE%x", "LANGUAGE=de:../her",
          "TERM=/home/her/terminfo/x", "LC_NUMERIC=C..UTF-8", "LC_COLLATE=C"},
         {},
         {"LC_COLLATE=C", fixed_path}},
        {"the elevation's variables and the file-system root as they are",
         {"PKEXEC_UID=1000", "SUDO_UID=not a number", "VYRO_FS_ROOT=/tmp/scratch/../root"},
         {},
         {"PKEXEC_UID=1000", "SUDO_UID=not a number", "VYRO_FS_ROOT=/tmp/scratch/../root", fixed_path}},
        {"the program's own settings and no others",
         {"QUARVO_STALL=90", "QUARVO_OTHER=1", "QUARVO_STALL_MORE=2"},
         {"QUARVO_STALL"},
         {"QUARVO_STALL=90", fixed_path}},
        {"the first of a name counts, as for getenv",
         {"LANG=/home/her/locale", "LANG=C", "TERM=xterm", "TERM=/x", "PATH=/home/her/bin", "PATH=/bin"},
         {},
         {"TERM=xterm", fixed_path}},
        {"entries that are no variable", {"LANG", "=C", "", "LC_=x", "LC_ALL="}, {}, {"LC_ALL=", fixed_path}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.kept, kept_of(c.environment, c.own));
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VYRO_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// __has_feature gets an #if of its own, inside the defined() test, because a preprocessor without
// it cannot parse the call even behind a false condition on the same line.
#define VYRO_TEST_SANITIZED 1
#endif
#endif

// A test build keeps the sanitizers' settings: root's runs in the tests
// must still halt on an error. A build without them keeps none.
TEST(roots_environment, only_a_sanitized_build_keeps_the_sanitizers_settings)
{
    // MSAN_OPTIONS is in the input to show that the sanitized list is closed too: neither branch
    // below expects it back.
    const std::vector<std::string> settings = {"UBSAN_OPTIONS=halt_on_error=1", "ASAN_OPTIONS=log_path=/tmp/x",
                                               "MSAN_OPTIONS=x"};
#ifdef VYRO_TEST_SANITIZED
    EXPECT_EQ((std::vector<std::string>{settings[0], settings[1], fixed_path}), kept_of(settings));
#else
    EXPECT_EQ(std::vector<std::string>{fixed_path}, kept_of(settings));
#endif
}

// Names a root process's child may get: the list and HOME.
bool allowed_for_roots_child(const std::string& entry)
{
    // An entry without "=" is its own name, since find then returns npos and substr takes the
    // whole text.
    const std::string name = entry.substr(0, entry.find('='));
    static const std::set<std::string> names = {"PATH",         "HOME",          "TERM",         "LANG",
                                                "LANGUAGE",     "SUDO_UID",      "PKEXEC_UID",   "VYRO_FS_ROOT",
                                                "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};
    // rfind with position 0 only looks at the start, so this is a prefix test: LC_TIME passes,
    // MY_LC_TIME does not. It looks at names alone; values are checked by the tests.
    return names.count(name) != 0 || name.rfind("LC_", 0) == 0;
}

// Fills this process's environment with variables a root child must not get, next to a few it
// must. The values are set on this process itself, because the children are started from it and
// would otherwise inherit them.
class roots_children : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so no test of this fixture sees a
        // half-prepared environment.
        if (::geteuid() != 0)
            GTEST_SKIP() << "a root process's children: needs root, running as uid " << ::geteuid();
        // Her search path comes first, with a "tr" that leaves a mark; her
        // BASH_ENV script leaves one too.
        write_file(m_scratch / "bin/tr", "#!/bin/sh\n: > '" + (m_scratch / "her-tr-ran").string() + "'\nexit 1\n",
                   0755);
        // Bash reads the file named by BASH_ENV before it runs a -c script, so the mark appears as
        // soon as the variable reaches a child.
        write_file(m_scratch / "bash_env", ": > '" + (m_scratch / "her-bash-env-ran").string() + "'\n");
        // The child's script calls tr by its bare name, so with this PATH it would find the script
        // written above, leave the mark and fail with exit code 1.
        m_path.set((m_scratch / "bin").string() + ":/usr/bin:/bin");
        m_bash_env.set((m_scratch / "bash_env").string());
        m_openssl_conf.set((m_scratch / "openssl.cnf").string());
        m_proxy.set("http://127.0.0.1:9");
        m_zone.set(":" + (m_scratch / "zone").string());
        // LANG holds a plain locale name and must reach the child, while LC_TIME below holds a
        // path and must not. The pair shows that locale variables are judged by their values.
        m_lang.set("C.UTF-8");
        m_lc_time.set((m_scratch / "locale").string());
        m_fs_root.set(m_scratch.string());
    }

    vyro::testing::scratch_folder m_scratch{"vyro-roots-children"};
    vyro::testing::scoped_environment m_path{"PATH"};
    vyro::testing::scoped_environment m_bash_env{"BASH_ENV"};
    vyro::testing::scoped_environment m_openssl_conf{"OPENSSL_CONF"};
    vyro::testing::scoped_environment m_proxy{"http_proxy"};
    vyro::testing::scoped_environment m_zone{"TZ"};
    vyro::testing::scoped_environment m_lang{"LANG"};
    vyro::testing::scoped_environment m_lc_time{"LC_TIME"};
    vyro::testing::scoped_environment m_fs_root{"VYRO_FS_ROOT"};
};

// Runs one script through each of the three ways to start a child, so that a path which skips the
// filter shows up under its own name in the trace.
TEST_F(roots_children, every_way_of_starting_gives_only_roots_list)
{
    struct start_case {
        const char* name;
        std::function<bool(const child_process&)> start;  // true once the child ended
    };
    // A detached child is not waited for, so its end is seen by polling for the file the script
    // creates last.
    const auto finished = [this] {
        return vyro::testing::eventually([&] { return fs::exists(m_scratch / "environment.done"); });
    };
    // The first two ways wait for the exit code, so the record is complete when they return. The
    // third only reports that the start worked and needs finished() before the file may be read.
    const std::vector<start_case> cases = {
        {"spawn", [](const child_process& c) { return child_process::wait_for_exit(c.spawn()) == 0; }},
        {"run_and_wait", [](const child_process& c) { return c.run_and_wait().exit_code == 0; }},
        {"spawn_detached", [&](const child_process& c) { return c.spawn_detached() == 0 && finished(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files must go before each case: a mark left by the case before would satisfy
        // finished() at once, and the old record would be read as the new child's.
        fs::remove(m_scratch / "environment");
        fs::remove(m_scratch / "environment.done");
        child_process child("/bin/bash");
        child.add_argument("-c");
        // The mark of the end comes after the record, by a rename.
        child.add_argument("tr '\\0' '\\n' < /proc/$$/environ > \"$0.new\" && mv \"$0.new\" \"$0\" && : > \"$0.done\"");
        // Bash takes the first argument after the -c text as $0, so the path needs no quoting of
        // its own in the script. $$ is bash's own pid, and its environ file shows what bash was
        // started with, so variables bash sets later, such as SHLVL, do not appear.
        child.add_argument((m_scratch / "environment").string());
        ASSERT_TRUE(c.start(child));
        const std::vector<std::string> entries = lines_of(read_file(m_scratch / "environment"));
        // Collected first and compared with an empty list, so that a failure prints all foreign
        // entries at once.
        std::vector<std::string> foreign;
        for (const auto& entry : entries)
            if (!allowed_for_roots_child(entry))
                foreign.push_back(entry);
        EXPECT_EQ(std::vector<std::string>{}, foreign);
        // In a set a count is 0 or 1, so the checks below show that an entry is present, not how
        // often it came.
        const std::set<std::string> got(entries.begin(), entries.end());
        for (const std::string& expected :
             {fixed_path, std::string("LANG=C.UTF-8"), "VYRO_FS_ROOT=" + m_scratch.string()})
            EXPECT_EQ(1u, got.count(expected)) << expected;
        // A locale name that is a path stays behind; this process never
        // settled root's home, so its children get none rather than the one
        // it was started with.
        for (const auto& entry : entries)
            for (const char* dropped : {"LC_TIME=", "HOME="})
                EXPECT_NE(0u, entry.rfind(dropped, 0)) << entry;
    }
    // Bash read no BASH_ENV of hers, found no "tr" of hers.
    EXPECT_FALSE(fs::exists(m_scratch / "her-bash-env-ran"));
    // Nothing removes the marks between the cases, so this one check covers all three ways of
    // starting.
    EXPECT_FALSE(fs::exists(m_scratch / "her-tr-ran"));
}

// Her own processes hand her environment on as it is.
TEST(roots_children_other_user, DISABLED_her_child_gets_her_environment)
{
    // The DISABLED_ prefix keeps this out of ordinary runs. The test below starts it by name as
    // the other user and passes the variables it relies on, VYRO_FOLDER among them.
    const fs::path folder = vyro::testing::scenario_argument("VYRO_FOLDER");
    child_process child("/bin/bash");
    child.add_argument("-c");
    child.add_argument("tr '\\0' '\\n' < /proc/$$/environ > \"$0\"");
    child.add_argument((folder / "environment").string());
    // The folder's bin comes first in PATH but holds no tr here, so the search goes on to the
    // system's and the script succeeds.
    ASSERT_EQ(0, child.run_and_wait().exit_code);
    const std::vector<std::string> entries = lines_of(read_file(folder / "environment"));
    const std::set<std::string> got(entries.begin(), entries.end());
    for (const std::string& expected :
         {std::string("OPENSSL_CONF=/home/her/openssl.cnf"), std::string("http_proxy=http://127.0.0.1:9"),
          "PATH=" + (folder / "bin").string() + ":/usr/bin:/bin"})
        EXPECT_EQ(1u, got.count(expected)) << expected;
    // The mark is the reverse of the root case: bash did read BASH_ENV, so the variable arrived
    // and still worked.
    EXPECT_TRUE(fs::exists(folder / "her-bash-env-ran"));
}

TEST_F(roots_children, her_own_child_gets_her_environment_unchanged)
{
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    // The scenario runs as the other user and writes its record and its mark here, so the folder
    // has to be one she can write to.
    const fs::path folder = m_scratch.shared("hers");
    write_file(folder / "bash_env", ": > '" + (folder / "her-bash-env-ran").string() + "'\n");
    EXPECT_TRUE(vyro::testing::run_scenario_as(
        vyro::testing::other_uid, vyro::testing::other_gid,
        "roots_children_other_user.DISABLED_her_child_gets_her_environment",
        {"VYRO_FOLDER=" + folder.string(), "OPENSSL_CONF=/home/her/openssl.cnf", "http_proxy=http://127.0.0.1:9",
         "PATH=" + (folder / "bin").string() + ":/usr/bin:/bin", "BASH_ENV=" + (folder / "bash_env").string()}));
}

// A root program's start: a second image, the same process, the same
// arguments, and nothing in its environment but root's list; no second
// restart once the list is all there is; no restart for another user.
class root_restart : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "a root program's start: needs root, running as uid " << ::geteuid();
    }

    struct record_t {
        std::vector<std::string> images;     // "<pid> <name>", one per image started
        std::vector<std::string> libraries;  // "<pid> <OPENSSL_CONF or ->", one per library initialiser run
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        std::string problem;
        std::string name;  // the kernel's name for the last image, once running
    };

    // The program run with exactly `environment`, as `uid`.
    record_t run(const std::vector<std::string>& environment, uid_t uid = 0)
    {
        // The program appends to its record, so each run gets a file of its own (run-1, run-2); a
        // shared one would add up the images of several runs.
        const fs::path record = m_scratch.shared("records") / ("run-" + std::to_string(++m_runs));
        // env -i starts from nothing and takes the NAME=value words up to the first word without
        // "=", which is the program. The rest are its arguments: the record, then one with a space
        // and an empty one, which a restart that rebuilt the list carelessly would split or lose.
        std::vector<std::string> argv = {"/usr/bin/env", "-i"};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.insert(argv.end(), {VYRO_KIT_ROOT_RESTART, record.string(), "two words", ""});
        vyro::testing::child program =
            uid == 0 ? vyro::testing::child(argv) : vyro::testing::child(argv, uid, static_cast<gid_t>(uid));
        EXPECT_EQ(0, program.wait());
        record_t out;
        // A missing record gives no lines and so an empty record_t; the callers' counts then fail
        // rather than the read.
        for (const auto& line : lines_of(fs::exists(record) ? read_file(record) : std::string())) {
            // Splits at the first space only: "library 42 -" gives "library" and "42 -". "argument
            // " gives an empty rest, which is how an empty argument comes back.
            const std::string word = line.substr(0, line.find(' '));
            const std::string rest = line.size() > word.size() ? line.substr(word.size() + 1) : std::string();
            if (word == "image")
                out.images.push_back(rest);
            else if (word == "library")
                out.libraries.push_back(rest);
            else if (word == "argument")
                out.arguments.push_back(rest);
            else if (word == "entry")
                out.environment.push_back(rest);
            else if (word == "problem")
                out.problem = rest;
            else if (word == "name")
                out.name = rest;
        }
        return out;
    }

    vyro::testing::scratch_folder m_scratch{"vyro-root-restart"};
    int m_runs = 0;
};

TEST_F(root_restart, starts_again_once_with_roots_list_in_the_same_process)
{
    std::vector<std::string> session = her_session;
    // LANG, SUDO_UID and the program's own VYRO_TEST_OWN must survive; the LC_TIME path and
    // VYRO_TEST_OTHER must not.
    session.insert(session.end(), {"LANG=C.UTF-8", "LC_TIME=/home/her/locale", "VYRO_TEST_OWN=1", "VYRO_TEST_OTHER=2",
                                   "SUDO_UID=1000"});
    const record_t restarted = run(session);
    // One process, which keeps its name.
    ASSERT_EQ(2u, restarted.images.size());
    // Takes "42" from "42 root_restart". An exec keeps the pid, so equal pids show that the
    // program replaced itself instead of starting a child.
    const auto pid_of = [](const std::string& image) { return image.substr(0, image.find(' ')); };
    const std::string pid = pid_of(restarted.images[0]);
    EXPECT_EQ(pid, pid_of(restarted.images[1]));
    // The kernel names a process after the file it executes, so a restart through a path such as
    // /proc/self/exe could leave it called "exe"; comparing the first image's name with the last
    // one's catches that.
    EXPECT_EQ(restarted.images[0].substr(restarted.images[0].find(' ') + 1), restarted.name);
    // No library's initialiser ever saw her environment: it ran once, in
    // the image started with root's list.
    EXPECT_EQ(std::vector<std::string>{pid + " -"}, restarted.libraries);
    // The argument list as it was, an empty one included.
    EXPECT_EQ((std::vector<std::string>{"two words", ""}), restarted.arguments);
    EXPECT_EQ((std::vector<std::string>{"LANG=C.UTF-8", "VYRO_TEST_OWN=1", "SUDO_UID=1000", fixed_path}),
              restarted.environment);
    EXPECT_EQ("", restarted.problem);

    // Already root's list: one image.
    const record_t settled = run({"LANG=C.UTF-8", fixed_path});
    // This input is already what the filter would return, order included, so a restart would
    // change nothing. If it still happened, each new image would have the same reason to restart
    // again.
    EXPECT_EQ(1u, settled.images.size());
    EXPECT_EQ(1u, settled.libraries.size());
    EXPECT_EQ((std::vector<std::string>{"LANG=C.UTF-8", fixed_path}), settled.environment);
}

TEST_F(root_restart, another_user_keeps_her_environment)
{
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const record_t hers = run(her_session, vyro::testing::other_uid);
    EXPECT_EQ(1u, hers.images.size());
    EXPECT_EQ(her_session, hers.environment);
    // Fatal on purpose: the next line indexes the first element.
    ASSERT_EQ(1u, hers.libraries.size());
    EXPECT_EQ("/home/her/openssl.cnf", hers.libraries[0].substr(hers.libraries[0].find(' ') + 1));
}

}  // namespace
