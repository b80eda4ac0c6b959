/*
 * Checks what a sink receives once a log macro's entry has been filtered by level, formatted and
 * escaped, and also covers format_string and the resolving of fixed paths under a root taken from
 * the environment. The logger manager is shared by the whole process, so the fixture adds a
 * capture sink of its own before each test and undoes its changes afterwards. Tests that loop over
 * rows clear that sink first, so each row judges its own entries alone.
 */
#include "vyro/kit/logger.hpp"

#include <gtest/gtest.h>

#include <new>

#include "vyro/kit/format.hpp"
#include "vyro/kit/fs_root.hpp"

#include "vyro/testing/scratch.hpp"

#include "shown_text_cases.hpp"

namespace {

class logger_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_sink = std::make_shared<vyro::kit::capture_sink>();
        vyro::kit::logger_manager::instance().add_sink(m_sink);
    }
    void TearDown() override
    {
        // Without this the shared manager would keep the sink and feed it the entries of later
        // tests.
        vyro::kit::logger_manager::instance().remove_sink(m_sink);
        // The level test ends with the level at 5, which would otherwise carry over into the tests
        // that follow.
        vyro::kit::logger_manager::instance().set_level(vyro::kit::logger_manager::default_level);
    }
    std::shared_ptr<vyro::kit::capture_sink> m_sink;
};

TEST_F(logger_test, entries_pass_only_at_or_below_the_current_level)
{
    struct row {
        int current;
        int entry;
        bool passes;
    };
    // A higher number is more detail: at level 3, entries 1 and 3 pass and 4 is held back, so the
    // bound itself is included.
    const row rows[] = {{3, 1, true}, {3, 3, true}, {3, 4, false}, {1, 2, false}, {5, 5, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "current " << r.current << " entry " << r.entry);
        m_sink->clear();
        vyro::kit::logger_manager::instance().set_level(r.current);
        VYRO_LOG("util", r.entry, "value %d\n", 7);
        EXPECT_EQ(r.passes ? 1u : 0u, m_sink->entries().size());
    }
}

TEST_F(logger_test, entry_carries_its_origin_and_formatted_message)
{
    // The log call has to stay on the very next line, or the expected number no longer matches.
    const int line = __LINE__ + 1;
    VYRO_LOG_ERROR("pipeline", "%s has %d bytes\n", "depot", 42);
    auto entries = m_sink->entries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("pipeline", entries[0].subsystem);
    EXPECT_EQ(1, entries[0].level);
    EXPECT_NE(std::string::npos, entries[0].file.find("logger_test.cpp"));
    EXPECT_EQ(line, entries[0].line);
    EXPECT_FALSE(entries[0].function.empty());
    EXPECT_FALSE(entries[0].build_time.empty());
    EXPECT_EQ("depot has 42 bytes\n", entries[0].message);
}

// A sink that runs out of memory for the next `failures` entries.
class failing_sink : public vyro::kit::log_sink {
public:
    int failures = 0;
    void write(const vyro::kit::log_entry&) override
    {
        if (failures > 0) {
            --failures;
            throw std::bad_alloc();
        }
    }
};

// Logging happens in catch blocks and noexcept functions: an entry that
// cannot be written is dropped and counted, never thrown, and the next one
// that goes through says how many were lost.
TEST_F(logger_test, an_entry_that_cannot_be_written_is_counted_not_thrown)
{
    auto failing = std::make_shared<failing_sink>();
    auto& manager = vyro::kit::logger_manager::instance();
    manager.add_sink(failing);
    // Each failed write uses up one, so the first two entries are lost and the third goes through.
    failing->failures = 2;
    EXPECT_NO_THROW(VYRO_LOG_ERROR("api", "%s\n", "first"));
    EXPECT_NO_THROW(VYRO_LOG_ERROR("api", "%s\n", "second"));
    EXPECT_EQ(2u, manager.dropped());
    VYRO_LOG_ERROR("api", "%s\n", "third");
    // Taken out before the assertions that can end the test early, so the sink does not stay in
    // the shared manager.
    manager.remove_sink(failing);
    EXPECT_EQ(0u, manager.dropped());
    // The note about the loss comes as an entry of its own ahead of the one that got through,
    // which is why "third" is still the last, and reporting it sets the count back to 0.
    ASSERT_TRUE(m_sink->contains("2 log entries were dropped"));
    const auto entries = m_sink->entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ("third\n", entries.back().message);
}

TEST_F(logger_test, text_from_arguments_cannot_forge_a_line_or_hide_characters)
{
    struct row {
        const char* format;
        std::string argument;
        std::string message;
    };
    // A line break from an argument costs the format its inner breaks too: in the last row only
    // the final newline survives. The literal before "cd" is split because a hex escape would
    // otherwise swallow the c and d as further digits.
    const row rows[] = {
        {"refusing \"%s\"\n", "/a\n[api] error: forged", "refusing \"/a\\n[api] error: forged\"\n"},
        {"refusing \"%s\"\n", "/a\r\x1b[2K", "refusing \"/a\\r\\x1b[2K\"\n"},
        {"name %s\n",
         "ab\xe2\x80\xae"
         "cd",
         "name ab\\u202ecd\n"},
        {"name %s\n", "\xc2\x85x\x7f", "name \\u0085x\\x7f\n"},
        {"name %s\n", "caf\xc3\xa9 \xe2\x80\x94 tab\there", "name caf\xc3\xa9 \xe2\x80\x94 tab\there\n"},
        // The format's own lines stay lines while the arguments bring none.
        {"sending %s\n  Full: %s\n", "GET", "sending GET\n  Full: GET\n"},
        {"sending %s\n  Full: %s\n", "a\nb", "sending a\\nb\\n  Full: a\\nb\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.message);
        m_sink->clear();
        // The argument is passed twice for the formats with two %s; printf-style formatting
        // ignores the spare one in the others.
        VYRO_LOG_ERROR("api", r.format, r.argument.c_str(), r.argument.c_str());
        auto entries = m_sink->entries();
        ASSERT_EQ(1u, entries.size());
        EXPECT_EQ(r.message, entries[0].message);
    }
}

// The logger shows a message by the kit's one rule: what printable_text
// escapes, the log escapes the same way.
TEST_F(logger_test, a_message_is_shown_by_the_same_rule_as_printable_text)
{
    for (const auto& c : vyro::kit::testing::shown_text_cases()) {
        SCOPED_TRACE(c.what);
        if (c.text.find('\0') != std::string::npos)
            continue;  // printf ends a text at its zero byte
        m_sink->clear();
        // The precision passes the text's length, and the bar keeps its last character away from
        // the closing newline, which is not escaped.
        VYRO_LOG_WARNING("kit", "shown: %.*s|\n", static_cast<int>(c.text.size()), c.text.data());
        const auto entries = m_sink->entries();
        ASSERT_EQ(1u, entries.size());
        EXPECT_EQ("shown: " + c.shown + "|\n", entries[0].message);
    }
}

TEST(format_string, formats_short_and_long_texts)
{
    EXPECT_EQ("a-1-b", vyro::kit::format_string("%s-%d-%s", "a", 1, "b"));
    // Far longer than a small fixed buffer would hold: all 5001 characters must come back uncut.
    const std::string big(5000, 'x');
    EXPECT_EQ(big + "!", vyro::kit::format_string("%s!", big.c_str()));
    EXPECT_EQ("", vyro::kit::format_string("%s", ""));
}

TEST(fs_root, fixed_paths_resolve_under_the_root)
{
    vyro::testing::scoped_environment root("VYRO_FS_ROOT", "/tmp/scratch");
    EXPECT_EQ("/tmp/scratch/etc/vyro_depot_signature_check",
              vyro::kit::system_path("/etc/vyro_depot_signature_check").string());
    // Two leading slashes are dropped like one, so the path still lands under the root instead of
    // replacing it.
    EXPECT_EQ("/tmp/scratch/Users/Shared/QUARVO", vyro::kit::system_path("//Users/Shared/QUARVO").string());
    // The same call gives the plain path once the variable is gone, so the root must not be
    // remembered from the first use.
    root.unset();
    EXPECT_EQ("/bin/launchctl", vyro::kit::system_path("/bin/launchctl").string());
    root.set("");
    EXPECT_EQ("/", vyro::kit::fs_root().string());
}

}  // namespace
