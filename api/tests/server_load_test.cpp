// Hostile local clients that push the server's work up: thousands of
// subscriptions or routes dropped at once, tens of thousands of requests
// left unanswered, a burst onto a throttled queue. The attacker runs as
// uid 65534; another client must still be answered promptly.
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "api_test_support.hpp"
#include "server_impl.hpp"
#include "vyro/api/routes.hpp"
#include "vyro/testing/eventually.hpp"

namespace vyro::api {
namespace {

using V = vyro::protocol::Message_Verb;
using nlohmann::json;
using std::chrono::milliseconds;
using testing::hello_step;
using testing::sync_step;
using vyro::router::request;

// Far below what the unbounded server took (11 s, 23 s, 45 s), far above
// what a loaded machine needs for one round trip.
constexpr milliseconds answer_bound{3000 * testing::slowdown};

// How long a flooding client waits for an answer: the server works through
// tens of thousands of messages first, on a machine that may be busy.
constexpr int flood_answer_timeout = 120;

// Counts log lines without keeping them.
class counting_sink : public vyro::kit::log_sink {
public:
    void write(const vyro::kit::log_entry&) override { ++m_lines; }
    std::size_t lines() const { return m_lines.load(); }

private:
    std::atomic<std::size_t> m_lines{0};
};

class load_test : public testing::clients_as_other_users_fixture {
protected:
    void routes(testing::test_endpoint& e) override
    {
        e.register_get_handler("/slow", [this](std::shared_ptr<request> r) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_slow.push_back(r);
            // Keeps the queue busy: every later request waits behind it.
            return r->complete_later();
        });
    }

    probe make_probe() { return start_probe(0, flood_answer_timeout); }
    // The attacker runs as uid 65534.
    std::unique_ptr<testing::child> start_attacker(json steps)
    {
        return start_hostile(testing::attacker_uid, std::move(steps), flood_answer_timeout);
    }

    // Drops the attacker's connection and asks a probe started before: how
    // long its answer took once the server had taken the close in.
    milliseconds drop_and_ask(testing::child& attacker, probe& p)
    {
        const auto open = impl().live_connection_count();
        attacker.write_line("drop");
        EXPECT_EQ("CLOSED dropped", attacker.read_until("CLOSED"));
        // The server has handled the close: its withdrawal is under way.
        EXPECT_TRUE(vyro::testing::eventually([&] { return impl().live_connection_count() < open; }));
        return p.ask();
    }

    std::mutex m_mutex;
    std::vector<std::shared_ptr<request>> m_slow;
};

TEST_F(load_test, twenty_thousand_subscriptions_withdrawn_stall_no_other_client)
{
    constexpr int count = 20000;
    auto attacker = start_attacker(json::array(
        {{{"flood", {{"message", {{"verb", "SUBSCRIBE"}}}, {"count", count}, {"key", "path"}, {"prefix", "/sub/"}}}}}));
    ASSERT_EQ(static_cast<std::size_t>(count), routes_with_prefix(V::Message_Verb_BROADCAST, "/sub/"));
    auto p = make_probe();
    EXPECT_LT(drop_and_ask(*attacker, p), answer_bound);

    ASSERT_TRUE(impl().janitor().wait_until_idle(std::chrono::seconds(120)));
    EXPECT_EQ(0u, routes_with_prefix(V::Message_Verb_BROADCAST, "/sub/"));
}

TEST_F(load_test, a_remote_router_with_thirty_thousand_routes_leaves_without_a_stall)
{
    constexpr int count = 30000;
    const json announce = {{"verb", "BROADCAST"},
                           {"path", s_register_remote_route_handler},
                           {"origin", "R"},
                           {"payload", {{"route", {{{"verb", "GET"}, {"path", "R/"}}}}}}};
    auto attacker = start_attacker(
        json::array({hello_step("R"),
                     {{"flood", {{"message", announce}, {"count", count}, {"key", "routes"}, {"prefix", "R/p"}}}}}));
    ASSERT_EQ(static_cast<std::size_t>(count), routes_with_prefix(V::Message_Verb_GET, "R/p"));
    auto p = make_probe();
    EXPECT_LT(drop_and_ask(*attacker, p), answer_bound);
    // A new connection is greeted at once too: timed from its connect, not
    // from the start of its python process (seconds on a loaded machine).
    auto later = testing::start_session(m_port, {{"protocols", {"json"}},
                                                 {"timeout", flood_answer_timeout},
                                                 {"connecting", true},
                                                 {"steps", json::array({{{"recv", 1}}})}});
    ASSERT_EQ("CONNECTING", later->read_until("CONNECTING"));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_NE("", later->read_until("FRAME"));
    EXPECT_LT(std::chrono::steady_clock::now() - began, answer_bound);

    ASSERT_TRUE(impl().janitor().wait_until_idle(std::chrono::seconds(120)));
    EXPECT_EQ(0u, routes_with_prefix(V::Message_Verb_GET, "R/p"));
}

TEST_F(load_test, fifty_thousand_unanswered_requests_write_a_bounded_number_of_log_lines)
{
    constexpr std::size_t count = 50000;
    const json announce = {{"verb", "BROADCAST"},
                           {"path", s_register_remote_route_handler},
                           {"origin", "R"},
                           {"payload", {{"route", {{{"verb", "GET"}, {"path", "R/slow"}}}}}}};
    // Reads every request and answers none. This process's user's own
    // router: this process's requests reach no remote router of another.
    auto attacker = testing::start_session(m_port,
                                           {{"protocols", {"json"}},
                                            {"timeout", flood_answer_timeout},
                                            {"steps", json::array({hello_step("R"),
                                                                   {{"send", announce}},
                                                                   sync_step(),
                                                                   {{"recv_path", s_remote_router_connections}},
                                                                   {{"event", "ready"}},
                                                                   {{"drain", true}}})}},
                                           false);
    ASSERT_EQ("EVENT ready", attacker->read_until("EVENT"));
    auto p = make_probe();

    // The product's own level (info), counted rather than kept.
    vyro::kit::logger_manager::instance().remove_sink(m_log.sink());
    vyro::kit::logger_manager::instance().set_level(vyro::kit::log_info);
    auto lines = std::make_shared<counting_sink>();
    vyro::kit::logger_manager::instance().add_sink(lines);
    testing::collector done;
    for (std::size_t i = 0; i < count; ++i)
        the_router().send_message(vyro::router::make_envelope(V::Message_Verb_GET, "R/slow", nullptr), done.callback());
    ASSERT_TRUE(
        vyro::testing::eventually([&] { return impl().pending_request_count() == count; }, std::chrono::seconds(300)));
    const auto written = lines->lines();
    EXPECT_LT(p.ask(), answer_bound);
    vyro::kit::logger_manager::instance().remove_sink(lines);
    vyro::kit::logger_manager::instance().set_level(vyro::kit::log_debug);
    vyro::kit::logger_manager::instance().add_sink(m_log.sink());
    // A few lines per request (pushed, forwarded, sent); naming every
    // pending request on every push wrote about n*n/2 of them.
    EXPECT_LT(written, 16 * count) << written << " lines for " << count << " requests";
    RecordProperty("log_lines", static_cast<int>(written));

    // Its departure ends them all.
    attacker.reset();
    ASSERT_TRUE(done.wait_for_count(count, std::chrono::seconds(300)));
    EXPECT_EQ(vyro::protocol::Result_Code_UNREACHABLE, done.requests().back()->result_code());
    EXPECT_EQ(0u, impl().pending_request_count());
}

TEST_F(load_test, a_burst_onto_a_throttled_queue_holds_back_its_sender_not_the_others)
{
    // Every request waits behind the first (its handler completes later), so
    // each push of the burst finds more waiting: the throttle pauses the
    // n-th push up to n-1 ms. Those pauses hold the sender's reading; while
    // they ran on the server's only connection thread they stalled
    // everybody for the sum of them (here about 10 s).
    constexpr int count = 200;
    auto burst = testing::start_session(m_port,
                                        {{"protocols", {"json"}},
                                         {"timeout", flood_answer_timeout},
                                         {"steps", json::array({{{"recv", 1}},
                                                                {{"flood",
                                                                  {{"message", {{"verb", "GET"}, {"path", "/slow"}}},
                                                                   {"count", count},
                                                                   {"key", "msgId"},
                                                                   {"prefix", "b"}}}},
                                                                {{"event", "sent"}},
                                                                {{"recv", count}},
                                                                {{"close", true}}})}},
                                        true);
    auto p = make_probe();
    ASSERT_EQ("EVENT sent", burst->read_until("EVENT"));
    ASSERT_TRUE(vyro::testing::eventually([&] {
        std::lock_guard<std::mutex> lock(m_mutex);
        return !m_slow.empty();
    }));
    EXPECT_LT(p.ask(), answer_bound);

    // Nothing of the burst is lost: released one by one, all are answered.
    for (int answered = 0; answered < count; ++answered) {
        std::shared_ptr<request> next;
        ASSERT_TRUE(vyro::testing::eventually(
            [&] {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_slow.size() <= static_cast<std::size_t>(answered))
                    return false;
                next = m_slow[answered];
                return true;
            },
            std::chrono::seconds(60)));
        next->complete_with_success();
    }
    ASSERT_NE("", burst->read_until("DONE", std::chrono::seconds(60)));

    EXPECT_EQ(count + 1, static_cast<int>(testing::frames_of(*burst).size()));
}

}  // namespace
}  // namespace vyro::api
