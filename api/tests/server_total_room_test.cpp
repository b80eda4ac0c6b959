// Room at the server's total: a client within its share whose message
// meets the total waits for room, as one past its share does, and is not
// closed; it goes on when room comes back, woken by that return (not by a
// poll); and one for which no room can come is still refused. The clients
// are processes of other uids picked at run time.
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_test_support.hpp"
#include "server_impl.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/router/router.hpp"
#include "vyro/testing/eventually.hpp"

namespace vyro::api {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int client_timeout = 300;
constexpr std::size_t mib = 1024 * 1024;
// How long a paused client may take to go on once room is back, or to read
// its refusal, on a machine loaded many times over (python clients of a
// megabyte each beside other tests): far less than the backstop look (a
// quarter of room_timeout below), so that only a wake passes.
const milliseconds resume_bound{60000 * testing::slowdown};

// A session that is greeted, sends one GET of the server's route with a
// payload of `size` letters (a JSON text a few dozen bytes longer), waits
// for its answer and closes.
json one_message(std::size_t size)
{
    return {{"protocols", {"json"}},
            {"timeout", client_timeout},
            {"steps", json::array({{{"recv", 1}},
                                   {{"send_sized", {{"message", testing::sized_get("big")}, {"size", size}}}},
                                   {{"count_results", 1}},
                                   {{"close", true}}})}};
}

class total_room_base : public testing::other_users_fixture {
protected:
    void routes(testing::test_endpoint& e) override
    {
        // The answer is short: a message costs its reading, not its answer.
        testing::register_sized_get(e, "/sized");
    }

    server_parameters parameters() override
    {
        auto p = other_users_fixture::parameters();
        p.idle_timeout = seconds(client_timeout);
        return p;
    }
};

// --- many users' messages whose decoding passes the total ----------------------------

class total_room_decodes_test : public total_room_base {
protected:
    static std::size_t message_bytes() { return testing::full_scale() ? 30000000 : 3000000; }

    server_parameters parameters() override
    {
        auto p = total_room_base::parameters();
        if (testing::full_scale())
            return p;
        // Each user's two messages and one decoding (5 times a JSON text)
        // fit its share; every message arrived and one decoding fit what
        // the users may hold together (the total less root's quarter), two
        // at once do not, as 20 messages of 30 MB and three decodings pass
        // the default total.
        const std::size_t m = message_bytes();
        p.max_bytes_per_user = 8 * m;
        const std::size_t others = 8 * m + 5 * m + 3 * m / 2;
        p.max_total_bytes = others * 4 / 3;
        return p;
    }
};

// Every message is answered SUCCESS and no connection is closed by the
// server: a decoding that meets the total waits until another's is done.
TEST_F(total_room_decodes_test, users_within_their_shares_wait_for_room_at_the_total_and_are_all_answered)
{
    const bool full = testing::full_scale();
    const std::size_t users = full ? 10 : 4;
    const std::size_t size = message_bytes();
    const std::size_t held_before = impl().held_bytes();

    std::vector<std::unique_ptr<testing::child>> clients;
    for (const unsigned uid : vyro::testing::unused_uids(users))
        for (int connection = 0; connection < 2; ++connection)
            clients.push_back(testing::start_session_as(uid, m_port, one_message(size)));

    for (auto& client : clients) {
        EXPECT_EQ(json({{"SUCCESS", 1}}), testing::results_of(*client)) << testing::last_lines(*client) << "\n"
                                                                        << testing::last_warnings(m_log);
        client->read_until("DONE", seconds(client_timeout));
        EXPECT_EQ(std::vector<std::string>{"CLOSED 1000 "}, testing::closes_of(*client))
            << testing::last_lines(*client);
    }
    EXPECT_FALSE(m_log.contains("holds all it may")) << testing::last_warnings(m_log);
    clients.clear();
    EXPECT_TRUE(vyro::testing::eventually([&] { return impl().held_bytes() <= held_before; }, seconds(client_timeout)))
        << impl().held_bytes() << " bytes held, " << held_before << " before";
}

// --- a paused client woken when room comes back --------------------------------------

class total_room_wake_test : public total_room_base {
protected:
    server_parameters parameters() override
    {
        auto p = total_room_base::parameters();
        // The others may hold 12 MiB together (the total less root's
        // quarter); a share is all of that.
        p.max_bytes_per_user = 12 * mib;
        p.max_total_bytes = 16 * mib;
        // Its backstop look (a quarter of it) far past resume_bound.
        p.room_timeout = seconds(1200);
        // The holder's unfinished message holds the room for as long as the
        // test needs it, however late the paused client comes: closed for
        // its slowness first, it would hand the room back before the
        // client's frame waited for it.
        p.message_timeout = p.room_timeout;
        return p;
    }
};

// Another user's unfinished 12 MB message holds all the others may hold;
// a client within its share sends a 1 MB message, whose frame waits at its
// header, its connection unread and not closed. Nothing is looked at again
// while no room comes back; the other user's connection going wakes it,
// and its message is answered.
TEST_F(total_room_wake_test, a_client_paused_at_the_total_goes_on_when_room_comes_back)
{
    constexpr std::size_t claim = 12000000;
    auto holder = testing::start_client_as(testing::second_uid(),
                                           {"hold", std::to_string(m_port), "1", std::to_string(claim), "1000"});
    ASSERT_EQ("READY", holder->read_until("READY", seconds(client_timeout))) << testing::last_lines(*holder);
    ASSERT_TRUE(vyro::testing::eventually([&] { return impl().held_bytes() >= claim; }, seconds(client_timeout)))
        << impl().held_bytes();

    const auto checks_before = impl().room_checks();
    auto paused = testing::start_session_as(testing::attacker_uid, m_port, one_message(1000000));
    // Its frame waits: the I/O thread counted itself as waiting and looked
    // once.
    ASSERT_TRUE(
        vyro::testing::eventually([&] { return impl().room_checks() > checks_before; }, seconds(client_timeout)));
    const auto checks_held = impl().room_checks();
    // No event marks a poll that does not happen: a while in which no room
    // comes back shows it (a 10 ms poll looked some 50 times in it).
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_LE(impl().room_checks(), checks_held + 2) << "looked at again while no room came back";

    const auto released = std::chrono::steady_clock::now();
    holder->write_line("go");
    EXPECT_EQ(json({{"SUCCESS", 1}}), testing::results_of(*paused, resume_bound)) << testing::last_lines(*paused);
    RecordProperty("resumed_ms",
                   static_cast<int>(
                       std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - released).count()));
    paused->read_until("DONE", seconds(client_timeout));
    EXPECT_EQ(std::vector<std::string>{"CLOSED 1000 "}, testing::closes_of(*paused)) << testing::last_lines(*paused);
}

// --- no room can come ------------------------------------------------------------------

// Another user's subscriptions hold all but 3 MB of what the others may
// hold together; they stay until withdrawn. A client's 1 MB JSON message
// arrives, but its decoding (5 MB) finds no room, and nothing held comes
// back by itself (its own message waits with it): its connection is
// closed 1013 at once rather than left waiting for ever.
TEST_F(total_room_wake_test, a_decoding_for_which_no_room_can_come_is_refused_not_left_waiting)
{
    const std::string path = "/s/" + std::string(4000, 'p');
    const std::size_t cost = subscriptions::entry_cost(path, std::string());
    const std::size_t others = 12 * mib;
    const std::size_t left = 3000000;
    const std::size_t count = (others - left) / cost;
    auto subscriber = testing::start_client_as(
        testing::second_uid(), {"subscribers", std::to_string(m_port), "1", std::to_string(count), path});
    ASSERT_EQ("READY", subscriber->read_until("READY", seconds(client_timeout))) << testing::last_lines(*subscriber);
    ASSERT_TRUE(vyro::testing::eventually([&] { return impl().held_bytes() >= count * cost; }, seconds(client_timeout)))
        << impl().held_bytes() << " held, " << count * cost << " wanted";

    auto refused = testing::start_session_as(testing::attacker_uid, m_port, one_message(1000000));
    refused->read_until("CLOSED", resume_bound);
    EXPECT_EQ(std::vector<std::string>{"CLOSED 1013 the server holds all it may"}, testing::closes_of(*refused))
        << testing::last_lines(*refused) << "\n"
        << testing::last_warnings(m_log);
    subscriber->write_line("go");
}

// --- root's largest message at a full server ----------------------------------------

// The defaults scaled down eightfold and more (CI), or the defaults: a
// 32 MB message, a 128 MiB share, a 1 GiB total.
class roots_room_test : public total_room_base {
protected:
    static std::size_t message_limit() { return testing::full_scale() ? 32000000 : 1000000; }

    server_parameters parameters() override
    {
        auto p = total_room_base::parameters();
        if (testing::full_scale())
            return p;
        p.max_message_bytes = message_limit();
        p.max_bytes_per_user = 4 * mib;
        p.max_total_bytes = 32 * mib;
        return p;
    }
};

// Seven other users fill their shares with subscriptions, which stay until
// withdrawn, as far as what the others may hold together lets them. Root's
// JSON GET just under the largest message is still decoded (five times its
// size) and answered SUCCESS: root's room holds a message and its
// decoding. (It was closed 1013 "the server holds all it may": the room
// kept for root was a share, less than one such decoding.)
TEST_F(roots_room_test, roots_largest_json_message_is_answered_while_seven_users_hold_their_shares)
{
    const std::string path = "/s/" + std::string(4000, 'p');
    const std::size_t cost = subscriptions::entry_cost(path, std::string());
    const auto& limits = impl().shares().limits();
    const std::size_t share = limits.bytes_per_user;
    const std::size_t users = 7;
    // Two connections each: a connection's subscriptions have their own
    // bound.
    const std::size_t per_connection = share / cost / 2 + 1;
    std::vector<std::unique_ptr<testing::child>> subscribers;
    for (const unsigned uid : vyro::testing::unused_uids(users))
        subscribers.push_back(testing::start_client_as(
            uid, {"subscribers", std::to_string(m_port), "2", std::to_string(per_connection), path}));
    for (auto& subscriber : subscribers)
        ASSERT_EQ("READY", subscriber->read_until("READY", seconds(client_timeout)))
            << testing::last_lines(*subscriber);
    // Each user at its share, or all of them at what they may hold together
    // (a subscription short at most, each).
    const std::size_t theirs = std::min(users * share, limits.total_bytes - limits.reserved_bytes);
    ASSERT_TRUE(vyro::testing::eventually([&] { return impl().held_bytes() + users * cost >= theirs; },
                                          seconds(client_timeout)))
        << impl().held_bytes() << " held, " << theirs << " wanted";

    auto root = testing::start_session(m_port, one_message(message_limit() - message_limit() / 16));
    EXPECT_EQ(json({{"SUCCESS", 1}}), testing::results_of(*root)) << testing::last_lines(*root) << "\n"
                                                                  << testing::last_warnings(m_log);
    root->read_until("DONE", seconds(client_timeout));
    EXPECT_EQ(std::vector<std::string>{"CLOSED 1000 "}, testing::closes_of(*root)) << testing::last_lines(*root);
    for (auto& subscriber : subscribers)
        subscriber->write_line("go");
}

// --- a client within its share, at the total exactly ----------------------------------

// Another user's bytes charged in place, leaving exactly what the test
// chooses of what the users not reserved may hold together: the server's
// total as a client within its share meets it, at the byte. Given back
// when the test says (room coming back, which wakes what waits).
class total_filler {
public:
    total_filler(detail::user_shares& shares, unsigned client_uid)
        : m_client(shares.account(client_uid)), m_filler(shares.account(testing::second_uid()))
    {
    }
    // What the client's connection holds may still change a little (its
    // greeting's frame is given back once the library has seen it
    // written): brought to `left` again until it holds.
    void leave(std::size_t left)
    {
        ASSERT_GT(m_client->available(), left) << "the client holds too much to leave " << left << " bytes";
        EXPECT_TRUE(vyro::testing::eventually(
            [&] {
                const std::size_t room = m_client->available();
                if (room > left)
                    m_charge.merge(detail::byte_charge::take(m_filler, room - left));
                else if (room < left)
                    m_charge.shrink_to(m_charge.bytes() - std::min(m_charge.bytes(), left - room));
                return m_client->available() == left;
            },
            seconds(client_timeout)))
            << m_client->available() << " bytes left, " << left << " wanted";
    }
    void release() { m_charge.reset(); }

private:
    std::shared_ptr<detail::user_account> m_client;
    std::shared_ptr<detail::user_account> m_filler;
    detail::byte_charge m_charge;
};

// The wake test's limits: nothing here waits long enough for the
// time-out, or its backstop look, to decide.
class total_waits_test : public total_room_wake_test {
protected:
    void routes(testing::test_endpoint& e) override
    {
        total_room_wake_test::routes(e);
        // Answered by the test, when it has brought the server to its total.
        e.register_get_handler(
            "/late",
            [held = m_held](std::shared_ptr<vyro::router::request> r) {
                std::lock_guard<std::mutex> lock(held->mutex);
                held->request = std::move(r);
                held->arrived.notify_all();
                return vyro::router::request::status::later_process_next;
            },
            std::make_shared<vyro::protocol::api::remote_router_connection>());
    }

    std::shared_ptr<vyro::router::request> late_request()
    {
        std::unique_lock<std::mutex> lock(m_held->mutex);
        m_held->arrived.wait_for(lock, seconds(client_timeout), [&] { return m_held->request != nullptr; });
        return std::move(m_held->request);
    }

    static void answer(const std::shared_ptr<vyro::router::request>& request, const std::string& uid)
    {
        vyro::protocol::api::remote_router_connection payload;
        payload.set_uid(uid);
        request->complete_with_payload(payload);
    }

    // Until `waits` holds, or the client has read a frame past its first
    // `frames_before`, or its results: what waits shows it, what went out
    // too soon shows that it did not.
    static void wait_for_wait_or_frame(testing::child& client, std::size_t frames_before,
                                       const std::function<bool()>& waits)
    {
        const auto deadline = std::chrono::steady_clock::now() + resume_bound;
        while (!waits() && testing::frames_of(client).size() <= frames_before && results_read(client).empty() &&
               std::chrono::steady_clock::now() < deadline)
            client.read_line(milliseconds(50));
    }

    // The client's RESULTS line read so far ("" before it).
    static std::string results_read(const testing::child& client)
    {
        for (const auto& line : client.lines())
            if (line.rfind("RESULTS", 0) == 0)
                return line;
        return {};
    }

    struct held_request {
        std::mutex mutex;
        std::condition_variable arrived;
        std::shared_ptr<vyro::router::request> request;
    };
    std::shared_ptr<held_request> m_held = std::make_shared<held_request>();
};

// A request read while the server's total has room for its bytes but not
// for what its request holds besides them (some 1 KiB) waits for room,
// its connection unread, and is answered once another user gives bytes
// back (it was refused NOT_READY "this user's clients hold as much of the
// server as they may").
TEST_F(total_waits_test, a_request_read_at_the_total_waits_for_room_and_is_answered)
{
    total_filler filler(impl().shares(), testing::attacker_uid);
    auto client = testing::start_session_as(testing::attacker_uid, m_port,
                                            testing::sized_on_word(testing::sized_get("parked"), 2000));
    ASSERT_EQ("EVENT greeted", client->read_until("EVENT", seconds(client_timeout))) << testing::last_lines(*client);
    // Its frame (some 2,050 bytes) is charged as it arrives; what its
    // request holds besides is not there.
    filler.leave(2600);
    const auto checks_before = impl().room_checks();
    client->write_line("go");
    wait_for_wait_or_frame(*client, 1, [&] { return impl().room_checks() > checks_before; });
    ASSERT_EQ("", results_read(*client)) << "answered before room came back\n" << testing::last_warnings(m_log);
    filler.release();
    EXPECT_EQ(json({{"SUCCESS", 1}}), testing::results_of(*client, resume_bound))
        << testing::last_lines(*client) << "\n"
        << testing::last_warnings(m_log);
    client->read_until("DONE", seconds(client_timeout));
    EXPECT_EQ(std::vector<std::string>{"CLOSED 1000 "}, testing::closes_of(*client)) << testing::last_lines(*client);
}

// An answer owed to a client within its share, made when the server's
// total has no room for it: it waits in its user's line and is sent once
// room comes back, never replaced by a refusal nor its connection closed.
// A short one is made where its request completes (it passed the total
// there); a long JSON text of escapes is larger than the room its encoding
// held, so its frame, made, waits for the rest.
TEST_F(total_waits_test, an_answer_owed_at_the_total_waits_for_room_and_is_sent_whole)
{
    struct owed_case {
        const char* name;
        std::size_t letters;
        char letter;
        // What the total leaves once its request is in: less than the
        // answer's frame (and for the long one, more than its encoding
        // holds, 5 times its message, and less than its text, 6 times).
        std::size_t left;
    };
    const owed_case cases[] = {
        {"a short answer", 3000, 'u', 1500},
        {"a long answer of escapes", 20000, '\x01', 110000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        total_filler filler(impl().shares(), testing::attacker_uid);
        auto client = testing::start_session_as(
            testing::attacker_uid, m_port,
            {{"protocols", {"json"}},
             {"timeout", client_timeout},
             {"steps", json::array({{{"recv", 1}},
                                    {{"send", {{"msgId", "owed"}, {"verb", "GET"}, {"path", "/late"}}}},
                                    {{"count_results", 1}},
                                    {{"close", true}}})}});
        const auto request = late_request();
        ASSERT_TRUE(request) << testing::last_lines(*client);
        filler.leave(c.left);
        answer(request, std::string(c.letters, c.letter));
        auto& waker = impl().shares().waker();
        wait_for_wait_or_frame(*client, 1, [&] { return waker.waiters() > 0; });
        const auto early = results_read(*client);
        if (!early.empty()) {
            ADD_FAILURE() << "answered before room came back: " << early << "\n" << testing::last_warnings(m_log);
            continue;
        }
        filler.release();
        EXPECT_EQ(json({{"SUCCESS", 1}}), testing::results_of(*client, resume_bound))
            << testing::last_lines(*client) << "\n"
            << testing::last_warnings(m_log);
        client->read_until("DONE", seconds(client_timeout));
        EXPECT_EQ(std::vector<std::string>{"CLOSED 1000 "}, testing::closes_of(*client))
            << testing::last_lines(*client);
    }
}

// An answer waits in its user's line at the total; a broadcast for the
// same connection comes meanwhile: it waits behind the answer, and the
// client reads the answer first (the broadcast's frame, made at once,
// overtook it).
TEST_F(total_waits_test, a_broadcast_never_passes_an_answer_that_waits_for_room_on_its_connection)
{
    const std::string events = "/t/events";
    total_filler filler(impl().shares(), testing::attacker_uid);
    auto client = testing::start_session_as(
        testing::attacker_uid, m_port,
        {{"protocols", {"json"}},
         {"timeout", client_timeout},
         {"steps",
          testing::subscriber_steps(events, json::array({
                                                {{"send", {{"msgId", "first"}, {"verb", "GET"}, {"path", "/late"}}}},
                                                {{"recv", 2}},
                                                {{"close", true}},
                                            }))}});
    ASSERT_EQ("EVENT ready", client->read_until("EVENT", seconds(client_timeout))) << testing::last_lines(*client);
    const std::size_t frames_before = testing::frames_of(*client).size();
    const auto request = late_request();
    ASSERT_TRUE(request) << testing::last_lines(*client);
    // Room for the broadcast's frame, not for the answer's encoding (5
    // times its 20 kB).
    filler.leave(50000);
    answer(request, std::string(20000, 'u'));
    auto& waker = impl().shares().waker();
    ASSERT_TRUE(vyro::testing::eventually([&] { return waker.waiters() > 0; }, resume_bound))
        << testing::last_lines(*client);
    const std::size_t answer_waits = waker.waiters();

    vyro::protocol::api::remote_router_connection payload;
    payload.set_uid("news");
    the_router().send_message(vyro::router::make_envelope(vyro::protocol::Message_Verb_BROADCAST, events, &payload),
                              vyro::router::completion_callback_t());
    wait_for_wait_or_frame(*client, frames_before, [&] { return waker.waiters() > answer_waits; });
    filler.release();

    client->read_until("DONE", resume_bound);
    const auto frames = testing::frames_of(*client);
    ASSERT_EQ(frames_before + 2, frames.size()) << testing::last_lines(*client);
    EXPECT_EQ("first", frames[frames_before].value("msgId", "")) << testing::last_lines(*client);
    EXPECT_EQ(events, frames[frames_before + 1].value("path", "")) << testing::last_lines(*client);
    EXPECT_EQ(std::vector<std::string>{"CLOSED 1000 "}, testing::closes_of(*client)) << testing::last_lines(*client);
}

}  // namespace
}  // namespace vyro::api
