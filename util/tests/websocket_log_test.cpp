/*
 * Checks the logger that websocketpp's error and access channels write through, by capturing what
 * arrives in the project's own log. The tests follow an entry along its way: whether its channel
 * is enabled, which name and level it is given, and whether the budget for repeated text lets it
 * through. Error channels map to different levels, while access entries are all expected at the
 * info level.
 */
#include "vyro/util/websocket_log.hpp"

#include <memory>

#include <gtest/gtest.h>
#include <websocketpp/concurrency/basic.hpp>
#include "vyro/testing/log_capture.hpp"

namespace {

namespace wl = websocketpp::log;
using error_log = wl::klogger<websocketpp::concurrency::basic, wl::elevel>;
using access_log = wl::klogger<websocketpp::concurrency::basic, wl::alevel>;

class websocket_log : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so every test starts with a capture of its
    // own.
    vyro::testing::log_capture m_sink;
};

TEST_F(websocket_log, channels_are_added_cleared_and_zero_disables_all)
{
    error_log log(0xfffffffe, wl::channel_type_hint::error);
    EXPECT_FALSE(log.dynamic_test(wl::elevel::library)) << "nothing is enabled at construction";
    log.set_channels(wl::elevel::library);
    log.set_channels(wl::elevel::warn);
    EXPECT_TRUE(log.dynamic_test(wl::elevel::library));
    EXPECT_TRUE(log.dynamic_test(wl::elevel::warn));
    log.clear_channels(wl::elevel::library);
    EXPECT_FALSE(log.dynamic_test(wl::elevel::library));
    EXPECT_TRUE(log.dynamic_test(wl::elevel::warn));
    // Zero is a special case: as a plain mask to add it would change nothing, but here it switches
    // every channel off.
    log.set_channels(0);
    EXPECT_FALSE(log.dynamic_test(wl::elevel::warn));
    // Any channel may be enabled; the static test (which the library asks
    // before it builds an entry) answers for those that are.
    for (wl::level channel : {wl::elevel::devel, wl::elevel::fatal, wl::level(0x400)}) {
        EXPECT_FALSE(log.static_test(channel)) << channel;
        log.set_channels(channel);
        EXPECT_TRUE(log.static_test(channel)) << channel;
        EXPECT_TRUE(log.dynamic_test(channel)) << channel;
    }
    // Zero shares no bit with the enabled channels, so it tests false even with three of them on.
    EXPECT_FALSE(log.static_test(0));
}

TEST_F(websocket_log, error_entries_carry_the_channel_name_and_its_level)
{
    struct row {
        wl::level channel;
        const char* text;
        int level;
    };
    // The last row sets two bits at once. No single name fits that, so the text is expected
    // without a prefix and at level 3, the same as info.
    const row rows[] = {
        {wl::elevel::devel, "[devel] abc\n", 5},
        {wl::elevel::library, "[library] abc\n", 4},
        {wl::elevel::info, "[info] abc\n", 3},
        {wl::elevel::warn, "[warning] abc\n", 2},
        {wl::elevel::rerror, "[error] abc\n", 1},
        {wl::elevel::fatal, "[fatal] abc\n", 1},
        {wl::elevel::warn | wl::elevel::rerror, "abc\n", 3},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        // The capture is shared by all rows; without clearing it, the entry of the previous row
        // would break both counts below.
        m_sink.clear();
        error_log log(0xffffffff, wl::channel_type_hint::error);
        log.write(r.channel, "abc");
        EXPECT_TRUE(m_sink.entries().empty()) << "a disabled channel writes nothing";
        log.set_channels(r.channel);
        log.write(r.channel, std::string("abc"));
        const auto entries = m_sink.entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].subsystem, "global");
        EXPECT_EQ(entries[0].level, r.level);
        EXPECT_NE(entries[0].message.find(r.text), std::string::npos) << entries[0].message;
    }
}

TEST_F(websocket_log, access_entries_are_info_whatever_the_channel)
{
    access_log log(0xffffffff, wl::channel_type_hint::access);
    log.set_channels(wl::alevel::all);
    log.write(wl::alevel::connect, "c");
    // A failed connection is still an access entry, so it too is expected at level 3 and not as an
    // error.
    log.write(wl::alevel::fail, "f");
    const auto entries = m_sink.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "[connect] c\n");
    for (const auto& entry : entries)
        EXPECT_EQ(entry.level, 3);
}

TEST_F(websocket_log, a_cause_repeated_by_peers_writes_a_few_entries_and_others_still_get_through)
{
    error_log log(0xffffffff, wl::channel_type_hint::error);
    log.set_channels(wl::elevel::rerror | wl::elevel::info);
    for (int i = 0; i < 1000; ++i)
        log.write(wl::elevel::rerror, "handle_read_frame error: websocketpp.transport:7 (End of File)");
    // Two a second, four when the loop straddles two of the budget's
    // seconds.
    EXPECT_LE(m_sink.count("handle_read_frame error"), 4u);
    // The lower bound makes sure that the limit thins the entries out and does not swallow them
    // all.
    EXPECT_GE(m_sink.count("handle_read_frame error"), 1u);
    // Another cause, and the same text on another channel, have budgets of
    // their own.
    log.write(wl::elevel::rerror, "handle_transport_init received error: x");
    // The loop has just used up the budget of this text on rerror, so the entry gets through only
    // if the channel is part of what a budget is kept for.
    log.write(wl::elevel::info, "handle_read_frame error: websocketpp.transport:7 (End of File)");
    EXPECT_EQ(1u, m_sink.count("[error] handle_transport_init received error: x"));
    EXPECT_EQ(1u, m_sink.count("[info] handle_read_frame error"));
}

}  // namespace
