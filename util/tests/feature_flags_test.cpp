// GCC 12 warns inside libstdc++'s regex compiler at -O2 (a known false
// positive, reported at the standard headers, so before any include); the
// pattern is compiled here only as the reference.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "vyro/util/feature_flags.hpp"

#include "vyro/testing/files.hpp"
#include "vyro/testing/log_capture.hpp"
#include "vyro/testing/scratch.hpp"
#include "feature_line.hpp"
#include "vyro/util/feature_decisions.hpp"
#include "vyro/util/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <sys/stat.h>
#include <thread>

namespace ff = vyro::util::feature_flags;
namespace decisions = vyro::util::feature_decisions;
namespace fs = boost::filesystem;
using vyro::testing::scratch_folder;

namespace {

// Loaded definitions land in a process-wide singleton, so each test gets a fresh one and drops it
// afterwards. Without that, flags and use counts from one test would show up in the next.
class feature_flags_test : public ::testing::Test {
protected:
    void SetUp() override { ff::features::create_singleton(); }
    void TearDown() override { ff::features::destroy_singleton(); }

    ff::features& flags() { return *ff::features::instance(); }
    // The loader returns nothing itself; it writes into the singleton, and the map comes from
    // there. A second call in the same test therefore returns the definitions of both texts, with
    // the later text winning for a shared name.
    std::map<std::string, bool> load(const std::string& text)
    {
        ff::list_loader(ff::s_default_filename).load_string(text);
        return flags().feature_flags();
    }
};

TEST_F(feature_flags_test, lines_define_flags_as_the_pattern_says)
{
    using defs = std::map<std::string, bool>;
    // The expected value is the complete map after loading, so an empty map states that no line of
    // the text was accepted.
    struct row {
        const char* text;
        defs expected;
    };
    // Blanks around '=' and after the value are accepted, but a blank before the name rejects the
    // line. A name needs at least two characters: "ab=1" defines a flag, "x = 1" does not. It may
    // contain dots, blanks and underscores but must not begin with an underscore or end with a
    // dot. For a repeated name the last line wins, so "xx=1\nxx=0" leaves false.
    const row rows[] = {
        {"xdelta_enabled=1", {{"xdelta_enabled", true}}},
        {"xdelta_enabled = 1", {{"xdelta_enabled", true}}},
        {"xdelta_enabled\t=\t1\t", {{"xdelta_enabled", true}}},
        {"xdelta_enabled = TRUE", {{"xdelta_enabled", true}}},
        {"xdelta_enabled = On", {{"xdelta_enabled", true}}},
        {"xdelta_enabled = yEs", {{"xdelta_enabled", true}}},
        {"xdelta_enabled = no", {{"xdelta_enabled", false}}},
        {"xdelta_enabled = Off", {{"xdelta_enabled", false}}},
        {"xdelta_enabled = false", {{"xdelta_enabled", false}}},
        {"xdelta_enabled = 0", {{"xdelta_enabled", false}}},
        {"XDELTA_ENABLED = yes", {{"XDELTA_ENABLED", true}}},
        {"device_enabled.abc = 1", {{"device_enabled.abc", true}}},
        {"a b = 1", {{"a b", true}}},
        {"ab=1", {{"ab", true}}},
        {"xx=1\nxx=0", {{"xx", false}}},
        {"one = 1\r\ntwo = 0\r\nthree = on", {{"one", true}, {"two", false}, {"three", true}}},
        {" xdelta_enabled = 1", {}},
        {"xdelta_enabled = 1 # on", {}},
        {"xdelta_enabled = 2", {}},
        {"x = 1", {}},
        {"my-flag = 1", {}},
        {"# xdelta_enabled = 1", {}},
        {"xdelta_enabled. = 1", {}},
        {"_xdelta = 1", {}},
        {"xdelta_enabled = = 1", {}},
        {"xdelta_enabled = onn", {}},
        {"xdelta_enabled 1", {}},
        {"", {}},
        {"\n\n\r\n", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        // The singleton is rebuilt for each row because the comparison covers the complete map; a
        // flag left by the row before would fail every row that expects a different set.
        ff::features::destroy_singleton();
        ff::features::create_singleton();
        EXPECT_EQ(r.expected, load(r.text));
    }
}

// Letter case is ignored in values but kept in names. "XDELTA_ENABLED = yes" is stored under that
// exact spelling, so the decision that asks for the lower-case name still finds nothing and
// answers false.
TEST_F(feature_flags_test, upper_case_names_are_other_flags)
{
    load("XDELTA_ENABLED = yes\nSentry_Disabled = 1");
    EXPECT_FALSE(decisions::is_xdelta_enabled());
    EXPECT_FALSE(decisions::is_sentry_disabled());
    EXPECT_TRUE(flags().is_enabled("XDELTA_ENABLED", false));
}

// The first five checks run before anything is loaded and pin the default; the same five after the
// load show that each decision follows the flag of its own name.
TEST_F(feature_flags_test, decisions_follow_their_flags_and_default_to_off)
{
    EXPECT_FALSE(decisions::is_sentry_disabled());
    EXPECT_FALSE(decisions::is_logging_enabled());
    EXPECT_FALSE(decisions::is_one_hour_cache_enabled());
    EXPECT_FALSE(decisions::is_xdelta_enabled());
    EXPECT_FALSE(decisions::is_websocket_debug_enabled());
    load("sentry_disabled=1\nlogging_enabled=1\none_hour_cache_enabled=1\nxdelta_enabled=1\n"
         "websocket_debug_enabled=1");
    EXPECT_TRUE(decisions::is_sentry_disabled());
    EXPECT_TRUE(decisions::is_logging_enabled());
    EXPECT_TRUE(decisions::is_one_hour_cache_enabled());
    EXPECT_TRUE(decisions::is_xdelta_enabled());
    EXPECT_TRUE(decisions::is_websocket_debug_enabled());
    // A definition wins over the asker's default.
    load("xdelta_enabled = no");
    // Passing true as the default makes this check meaningful: an undefined flag would answer true
    // here. The false also shows that the later load replaced the true stored by the earlier one.
    EXPECT_FALSE(flags().is_enabled("xdelta_enabled", true));
}

// Asking with is_enabled() adds to the use count of a name, even if the name has no definition.
// Asking with is_defined() and adding a definition leave the counts alone.
TEST_F(feature_flags_test, questions_are_counted_definitions_are_not)
{
    EXPECT_TRUE(flags().is_enabled("undefined", true));
    EXPECT_FALSE(flags().is_enabled("undefined", false));
    EXPECT_FALSE(flags().is_defined("undefined"));
    EXPECT_FALSE(flags().is_defined("other"));
    // Two is_enabled() calls give the 2. The is_defined() call for the same name does not raise it
    // to 3, and "other" gets no entry at all.
    EXPECT_EQ((std::map<std::string, int>{{"undefined", 2}}), flags().feature_flags_uses());
    // Asking for an unknown flag must not define it with the default that was passed.
    EXPECT_TRUE(flags().feature_flags().empty());
    // Defining the same name twice is allowed and the second value replaces the first, so the map
    // ends with one entry that is false.
    flags().add_feature_definition("undefined", true);
    flags().add_feature_definition("undefined", false);
    EXPECT_TRUE(flags().is_defined("undefined"));
    EXPECT_EQ((std::map<std::string, bool>{{"undefined", false}}), flags().feature_flags());
}

TEST_F(feature_flags_test, values_convert_in_any_letter_case)
{
    const ff::list_loader loader(ff::s_default_filename);
    for (const char* yes : {"true", "TRUE", "1", "yes", "YeS", "on", "ON"})
        EXPECT_TRUE(loader.to_bool(yes)) << yes;
    // Whatever is not one of the words for true converts to false, including the empty text and
    // "2". This is looser than loading a line, where "xdelta_enabled = 2" is rejected and defines
    // nothing.
    for (const char* no : {"false", "0", "no", "off", "", "2", "y"})
        EXPECT_FALSE(loader.to_bool(no)) << no;
}

// Very long lines must cost time in proportion to their length. The inputs are chosen so that a
// matcher that backtracks over names or blanks would have to retry at many positions.
TEST_F(feature_flags_test, a_line_of_100_kb_is_handled_at_once)
{
    const auto start = std::chrono::steady_clock::now();
    // A valid name of 100002 characters: the dots are allowed inside a name because a letter
    // stands at either end.
    const std::string long_name = "a" + std::string(100000, '.') + "z";
    // Four lines, of which the first alone is accepted. The second has a long valid name but the
    // bad value 2, the third is blank, and the fourth has a one-letter name followed by 100000
    // blanks.
    load(long_name + " = 1\n" + std::string(100000, 'a') + " = 2\n" + std::string(100000, ' ') + "\n" + "x" +
         std::string(100000, ' ') + "= 1");
    EXPECT_EQ((std::map<std::string, bool>{{long_name, true}}), flags().feature_flags());
    // Linear work takes milliseconds; a regex or quadratic scan takes minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The linear matcher against the pattern itself, compiled as the loader's
// definition says (ECMAScript, case-insensitive, whole line).
class line_reference {
public:
    // The pattern is compiled once per object, as the tests below check thousands of lines with
    // it.
    line_reference() : m_pattern(ff::s_features_regex, std::regex::ECMAScript | std::regex::icase) {}

    // The ASSERT macros leave this method but not its caller, so a test that calls it in a loop
    // has to look at HasFatalFailure() itself to stop at the first difference.
    void check(const std::string& line)
    {
        SCOPED_TRACE(testing::Message() << "line [" << line << "]");
        std::smatch expected;
        const bool matches = std::regex_match(line, expected, m_pattern);
        std::string name;
        std::string value;
        // Acceptance is compared first. Name and value are compared after that and just for
        // accepted lines, since a rejected line has no capture groups to compare with.
        ASSERT_EQ(matches, ff::detail::match_feature_line(line, name, value));
        if (matches) {
            ASSERT_EQ(expected.str(1), name);
            ASSERT_EQ(expected.str(2), value);
            // Counting the accepted lines lets a test prove that its input was not rejected
            // throughout, in which case the captures would have gone unchecked.
            ++m_matched;
        }
    }
    std::size_t matched() const { return m_matched; }

private:
    std::regex m_pattern;
    std::size_t m_matched = 0;
};

// Lines are built breadth first: the round for length n checks every sequence of n tokens and
// extends each by one token for the next round. With 13 tokens and lengths 0 to 4 that is 1 + 13 +
// 169 + 2197 + 28561 = 30941 lines.
TEST(feature_line, agrees_with_the_pattern_on_every_short_line)
{
    line_reference reference;
    // Whole values such as "on" and "No" count as one token, so accepted lines appear early: "on",
    // "=", "on" makes "on=on" in three tokens. Letters alone would need longer sequences to get
    // there.
    const std::vector<std::string> alphabet = {"a", "Z", "9", " ", ".", "_", "=", "\t", "\r", "-", "on", "No", "#"};
    std::vector<std::string> frontier = {""};
    for (int length = 0; length <= 4 && !testing::Test::HasFatalFailure(); ++length) {
        std::vector<std::string> next;
        for (const auto& prefix : frontier) {
            reference.check(prefix);
            // A mismatch ends the test at once; going on could report the same difference for
            // thousands of lines.
            if (testing::Test::HasFatalFailure())
                return;
            for (const auto& token : alphabet)
                next.push_back(prefix + token);
        }
        frontier.swap(next);
    }
    EXPECT_GT(reference.matched(), 0u);
}

// Joins one part from each list, 13 * 8 * 13 * 7 = 9464 lines in total. This reaches longer lines
// than the token test can, with faults placed in the name, the separator, the value or the ending.
TEST(feature_line, agrees_with_the_pattern_on_assembled_lines)
{
    line_reference reference;
    const char* names[] = {"", "a", " a", "aB", "a.b", "a b", "a_", ".a", "9z", "a\tb", "A-b", "ab.", "x y z"};
    const char* separators[] = {"=", " =", "= ", "\t=\t", "==", " = ", "\r=", "=\v\f"};
    const char* values[] = {"0", "1", "true", "FALSE", "oN", "off", "yes", "No", "2", "onn", "o n", "", "tru"};
    const char* endings[] = {"", " ", "\r", " x", "\t\r", "=", "\r\r"};
    for (const char* n : names) {
        for (const char* s : separators) {
            for (const char* v : values) {
                for (const char* e : endings) {
                    reference.check(std::string(n) + s + v + e);
                    if (testing::Test::HasFatalFailure())
                        return;
                }
            }
        }
    }
    // The bound keeps the lists honest: if edits left mostly invalid parts, the agreement would
    // say little about captured names and values.
    EXPECT_GT(reference.matched(), 500u);
}

// Adds a scratch folder in which flag files can be placed at several depths, on top of the fresh
// singleton of the base fixture.
class feature_files_test : public feature_flags_test {
protected:
    void SetUp() override
    {
        // The base version creates the singleton that TearDown destroys, so it has to run before a
        // possible skip.
        feature_flags_test::SetUp();
        // Some tests let the loader walk up to the root, where it would also read a flag file
        // outside the scratch folder and change the result. The loop ends because the parent of
        // the root is the empty path.
        for (fs::path p = m_dir.path(); !p.empty(); p = p.parent_path()) {
            if (fs::exists(p / ff::s_default_filename))
                GTEST_SKIP() << "a flag file lies above the scratch folder";
        }
    }
    // The mode is set with chmod after writing, because the mode of a newly created file depends
    // on the umask. The default 0644 gives write access to the owner alone, which the loader
    // accepts.
    void put(const fs::path& folder, const std::string& text, unsigned mode = 0644)
    {
        vyro::testing::write_file(folder / ff::s_default_filename, text);
        ::chmod((folder / ff::s_default_filename).c_str(), mode);
    }

    scratch_folder m_dir;
};

// The walk starts at Contents and goes upwards, and each file read later replaces what earlier
// ones defined. The file in MacOS lies below the start, so logging_enabled must not appear.
TEST_F(feature_files_test, files_nearer_the_root_override_nearer_ones)
{
    const fs::path app = m_dir / "Example.app";
    const fs::path contents = app / "Contents";
    fs::create_directories(contents / "MacOS");
    put(contents / "MacOS", "logging_enabled = 1\n");
    put(contents, "xdelta_enabled = 1\r\nsentry_disabled = 1\r\nXDELTA_ENABLED = on\r\n");
    put(app, "sentry_disabled = 0\none_hour_cache_enabled = yes");
    put(m_dir.path(), "xdelta_enabled = 0\n");

    ff::list_loader(ff::s_default_filename).load_path(contents, true);
    // xdelta_enabled is true from Contents and then false from the scratch folder; sentry_disabled
    // is true from Contents and then false from Example.app. The upper-case name is a separate
    // flag that nothing overrides.
    const std::map<std::string, bool> expected = {{"xdelta_enabled", false},
                                                  {"XDELTA_ENABLED", true},
                                                  {"sentry_disabled", false},
                                                  {"one_hour_cache_enabled", true}};
    EXPECT_EQ(expected, flags().feature_flags());

    // Without the walk only the given folder counts.
    ff::features::destroy_singleton();
    ff::features::create_singleton();
    ff::list_loader(ff::s_default_filename).load_path(contents, false);
    // With the walk switched off, the 1 from Contents stands, as the 0 in the scratch folder is
    // not reached.
    EXPECT_TRUE(flags().is_enabled("xdelta_enabled", false));
    EXPECT_FALSE(flags().is_defined("one_hour_cache_enabled"));
}

// Sets the launch arguments for one test and puts the real ones back.
class launched_as {
public:
    // The real arguments are copied in the initializer list, before the body replaces them.
    explicit launched_as(const std::string& argument_zero) : m_saved(vyro::util::process::arguments())
    {
        const char* argv[] = {argument_zero.c_str()};
        vyro::util::process::set_arguments(1, argv);
    }
    ~launched_as()
    {
        // The array has no closing null entry, so the count passed along is what bounds it.
        std::vector<const char*> argv;
        for (const auto& a : m_saved)
            argv.push_back(a.c_str());
        vyro::util::process::set_arguments(static_cast<int>(argv.size()), argv.data());
    }

private:
    std::vector<std::string> m_saved;
};

// The starting point is derived from argument zero. The program named there need not exist; just
// its path matters. The flag in MacOS, the program's own folder, must be missing from the result.
TEST_F(feature_files_test, load_starts_above_the_program_folder)
{
    const fs::path contents = m_dir / "Example.app/Contents";
    fs::create_directories(contents / "MacOS");
    put(contents / "MacOS", "logging_enabled = 1\n");
    put(contents, "xdelta_enabled = 1\n");
    put(m_dir / "Example.app", "sentry_disabled = 1\n");
    put(m_dir.path(), "xdelta_enabled = 0\n");
    {
        // The block ends the replacement of the arguments as soon as loading is done, before the
        // checks run.
        launched_as program((contents / "MacOS/Example").string());
        ff::list_loader(ff::s_default_filename).load();
    }
    const std::map<std::string, bool> expected = {{"xdelta_enabled", false}, {"sentry_disabled", true}};
    EXPECT_EQ(expected, flags().feature_flags());
}

// A bare name has no folder part, so there is no place from which the walk could start, and the
// load defines nothing.
TEST_F(feature_files_test, a_program_started_by_a_bare_name_reads_nothing)
{
    launched_as program("quarvo_installer");
    ff::list_loader(ff::s_default_filename).load();
    EXPECT_TRUE(flags().feature_flags().empty());
}

// Three harmless cases share one loader: a folder without a flag file below one whose file is
// empty, the empty path, and a file under a name the loader was not asked for.
TEST_F(feature_files_test, nothing_is_read_without_files_or_a_folder)
{
    fs::create_directories(m_dir / "a/b");
    put(m_dir / "a", "");
    ff::list_loader loader(ff::s_default_filename);
    loader.load_path(m_dir / "a/b", true);
    loader.load_path(fs::path(), true);
    EXPECT_TRUE(flags().feature_flags().empty());
    EXPECT_FALSE(decisions::is_xdelta_enabled());
    // Another file name is another file.
    put(m_dir / "a/b", "xdelta_enabled = 1");
    ff::list_loader("other.cfg").load_path(m_dir / "a/b", true);
    EXPECT_TRUE(flags().feature_flags().empty());
}

TEST_F(feature_files_test, files_others_may_change_are_ignored)
{
    vyro::testing::log_capture log(2, "util");
    // 0666 lets group and others write, 0646 just others, 0664 just the group. One of the two
    // write bits is enough to have the file ignored.
    for (unsigned mode : {0666u, 0646u, 0664u}) {
        SCOPED_TRACE(mode);
        put(m_dir.path(), "websocket_debug_enabled = 1\n", mode);
        // Cleared per mode, so that the message found below belongs to this round and not to an
        // earlier one.
        log.clear();
        ff::list_loader(ff::s_default_filename).load_path(m_dir.path(), false);
        EXPECT_FALSE(decisions::is_websocket_debug_enabled());
        EXPECT_TRUE(log.contains("Ignoring flag file '" + (m_dir / ff::s_default_filename).string() + "'"));
    }
    // The same text with mode 0644 is read, which shows that the mode and not the content caused
    // the refusals.
    put(m_dir.path(), "websocket_debug_enabled = 1\n", 0644);
    ff::list_loader(ff::s_default_filename).load_path(m_dir.path(), false);
    EXPECT_TRUE(decisions::is_websocket_debug_enabled());
}

TEST_F(feature_files_test, files_of_other_users_are_ignored)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file away needs root";
    // The mode stays at the accepted 0644, so the owner is the one thing left to object to.
    put(m_dir.path(), "websocket_debug_enabled = 1\n");
    ASSERT_EQ(0, ::chown((m_dir / ff::s_default_filename).c_str(), 4242, 4242));
    vyro::testing::log_capture log(2, "util");
    ff::list_loader(ff::s_default_filename).load_path(m_dir.path(), false);
    EXPECT_FALSE(decisions::is_websocket_debug_enabled());
    EXPECT_TRUE(log.contains("owned by user 4242"));
}

TEST_F(feature_files_test, a_folder_or_pipe_in_place_of_the_file_is_not_read)
{
    fs::create_directories(m_dir / "a" / ff::s_default_filename);
    fs::create_directories(m_dir / "b");
    // Opening a pipe for reading normally blocks until a writer appears, and none does here, so a
    // loader that simply opened it would hang this test. Mode 0600 has no group or other write
    // bit, which leaves the file type as the reason to refuse.
    ASSERT_EQ(0, ::mkfifo((m_dir / "b" / ff::s_default_filename).c_str(), 0600));
    ff::list_loader(ff::s_default_filename).load_path(m_dir / "a", false);
    ff::list_loader(ff::s_default_filename).load_path(m_dir / "b", false);
    EXPECT_TRUE(flags().feature_flags().empty());
}

// Four readers ask for flags and copy the map while this thread defines ten names over and over.
// The final sums show whether a use was lost in between.
TEST_F(feature_flags_test, flags_are_read_while_definitions_are_added)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    std::atomic<long> answers{0};
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                flags().is_enabled("flag" + std::to_string(answers % 10), false);
                flags().feature_flags();
                ++answers;
            }
        });
    }
    for (int i = 0; i < 2000; ++i)
        flags().add_feature_definition("flag" + std::to_string(i % 10), i % 2 == 0);
    // A reader tests the flag between rounds, so it finishes the round it is in and its question
    // and its increment of answers stay paired. The joins make both totals final before they are
    // compared.
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(10u, flags().feature_flags().size());
    long counted = 0;
    for (const auto& [name, uses] : flags().feature_flags_uses())
        counted += uses;
    // Each round asks is_enabled() once and adds one to answers, so the use counts over the ten
    // names must add up to exactly that number.
    EXPECT_EQ(answers.load(), counted);
}

}  // namespace
