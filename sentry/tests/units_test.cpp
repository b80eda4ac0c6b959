// Small pure parts of the reporter: formatting, levels, release texts and the
// client's log bridge.
#include "sentry_impl.hpp"

#include <cstdarg>

#include <gtest/gtest.h>

#include "vyro/kit/logger.hpp"
#include "vyro/testing/log_capture.hpp"

namespace {

using vyro::crash_reporting::level_t;
using vyro::crash_reporting::sentry;

// Declared apart from the definition because GCC rejects the attribute on a definition. Format is
// argument 1 and the variable arguments start at 2, so the compiler checks the calls below.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string text = sentry::format_message(fmt, args);
    va_end(args);
    return text;
}

void klog(int level, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vyro::crash_reporting::klog_callback(level, fmt, args, nullptr);
    va_end(args);
}

TEST(format_message, counts_and_writes_the_whole_text)
{
    EXPECT_EQ(format("Settings write error: %d", 7), "Settings write error: 7");
    // 22 characters up to the space after the colon plus the digit make 23; a terminating null is
    // not counted.
    EXPECT_EQ(format("Settings write error: %d", 7).size(), 23u);
    EXPECT_EQ(format("%s", ""), "");
    const std::string long_text(5000, 'x');
    EXPECT_EQ(format("Settings write exception: %s", long_text.c_str()), "Settings write exception: " + long_text);
}

TEST(levels, texts_and_client_numbers)
{
    // Numbers outside -1 to 3 give the text "unknown", yet level_to_sentry_level hands them on
    // unchanged: -7 stays -7.
    const struct {
        int level;
        const char* text;
    } rows[] = {{-1, "debug"}, {0, "info"},    {1, "warning"}, {2, "error"},
                {3, "fatal"},  {4, "unknown"}, {-7, "unknown"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.level);
        EXPECT_STREQ(sentry::impl::level_to_cstr(static_cast<level_t>(r.level)), r.text);
        EXPECT_EQ(sentry::impl::level_to_sentry_level(static_cast<level_t>(r.level)), r.level);
    }
}

TEST(release_and_build, split_from_the_version)
{
    const struct {
        const char* version;
        const char* release;
        const char* build;
    } rows[] = {
        {"2020.11.1234", "2020.11", "1234"},
        {"1.2.3.4", "1.2", "3"},
        {"v3.4.5-beta", "3.4", "5"},
        {"10.5", "", ""},
        {"", "", ""},
        {"release", "", ""},
        {"1..2.3.4", "2.3", "4"},
        {"x12.34.", "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.version);
        const auto split = sentry::impl::get_release_and_build(r.version);
        EXPECT_EQ(split.first, r.release);
        EXPECT_EQ(split.second, r.build);
    }
    // Linear on long texts of near misses.
    std::string near_misses;
    while (near_misses.size() < (1u << 20))
        near_misses += "1.2.";
    EXPECT_EQ(sentry::impl::get_release_and_build(near_misses).first, "1.2");
}

class klog_test : public ::testing::Test {
protected:
    vyro::testing::log_capture m_sink{vyro::testing::log_capture::keep_level};
};

TEST_F(klog_test, client_levels_map_to_logger_levels)
{
    // An expected 0 means that nothing is logged. Client 1 becomes logger level 2, so it shows at
    // logger level 2 and is dropped at 1; client 2 and 3 both become 1. The unknown 9 is dropped
    // even at logger level 5.
    const struct {
        int client;
        int logger_level;
        int expected;
    } rows[] = {{1, 2, 2}, {1, 1, 0}, {3, 3, 1}, {2, 1, 1}, {0, 3, 3}, {-1, 4, 4}, {-1, 3, 0}, {9, 5, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.client) + " at logger level " + std::to_string(r.logger_level));
        m_sink.clear();
        vyro::kit::logger_manager::instance().set_level(r.logger_level);
        klog(r.client, "abc");
        const auto entries = m_sink.entries();
        if (r.expected == 0) {
            EXPECT_TRUE(entries.empty());
            continue;
        }
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].level, r.expected);
        EXPECT_EQ(entries[0].subsystem, "global");
        EXPECT_EQ(entries[0].message, "[Sentry Internal] abc\n");
    }
}

TEST_F(klog_test, percent_signs_in_the_message_stay)
{
    // Client level 0 is logged as level 3, so a lower logger level would drop the message and
    // leave no entry to check.
    vyro::kit::logger_manager::instance().set_level(3);
    // The text put in for %s itself contains %d; formatting it a second time would read an
    // argument that was not passed.
    klog(0, "%s", "value %d here");
    ASSERT_EQ(m_sink.entries().size(), 1u);
    EXPECT_EQ(m_sink.entries()[0].message, "[Sentry Internal] value %d here\n");
}

TEST(facade, without_reporter_does_nothing)
{
    // The calls below must meet no live reporter, so the test stops here if one exists.
    ASSERT_FALSE(sentry::is_created());
    sentry::breadcrumb(level_t::error, "settings", "x %d", 1);
    sentry::simple_event(level_t::fatal, "t", "y");
    sentry::exception_event(level_t::error, "o", "t", "z");
    sentry::register_user("bob");
    sentry::on_opt_in_changed(true);
    const auto user = sentry::get_user();
    EXPECT_EQ(user.user_id(), "");
    EXPECT_EQ(user.user_name(), "");
}

}  // namespace
