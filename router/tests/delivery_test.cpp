// What a sender on an I/O thread may ask of a send (send_options): the
// throttle's pause handed back instead of slept, the callback on the
// completing thread, and a quick handler run on its own thread; the queues'
// indexes under many routes; and a router still alive at exit.
#include "message_queue_impl.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "request_impl.hpp"
#include "router_impl.hpp"
#include "router_test_support.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/process.hpp"

namespace vyro::router {
namespace {

using testing::collector;
using R = vyro::protocol::Result_Code;
using V = vyro::protocol::Message_Verb;

class delivery_test : public testing::router_test {
protected:
    void SetUp() override
    {
        router_test::SetUp();
        m_svc = add_endpoint("svc", [this](testing::test_endpoint& e) {
            e.register_get_handler("/hold", [this](std::shared_ptr<request> r) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_held.push_back(r);
                return r->complete_later();
            });
            e.register_get_handler("/here", [this](std::shared_ptr<request> r) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_handler_thread = std::this_thread::get_id();
                }
                return r->complete_with_success();
            });
        });
        // A quick queue: its handlers answer or defer at once.
        m_fast = add_endpoint("fast", [this](testing::test_endpoint& e) {
            e.message_queue()->set_quick(true);
            e.register_get_handler("/fast/here", [this](std::shared_ptr<request> r) {
                _note_fast(r->message().msg_id());
                return r->complete_with_success();
            });
            e.register_get_handler("/fast/hold", [this](std::shared_ptr<request> r) {
                _note_fast(r->message().msg_id());
                std::lock_guard<std::mutex> lock(m_mutex);
                m_held.push_back(r);
                return r->complete_later();
            });
            e.register_get_handler("/fast/throws", [](std::shared_ptr<request>) -> request::status {
                throw std::runtime_error("broken");
            });
            // Sends two more requests to its own queue while it runs.
            e.register_get_handler("/fast/chain", [this](std::shared_ptr<request> r) {
                _note_fast(r->message().msg_id());
                for (const char* id : {"second", "third"}) {
                    auto next = make_envelope(V::Message_Verb_GET, "/fast/here", nullptr);
                    next.set_msg_id(id);
                    send_options options;
                    options.run_quick_handler_here = true;
                    the_router().send_message(next, m_chained.callback(), options);
                }
                return r->complete_with_success();
            });
        });
        start_router();
    }

    void _note_fast(const std::string& id)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fast_runs.emplace_back(id, std::this_thread::get_id());
    }
    std::vector<std::pair<std::string, std::thread::id>> fast_runs()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_fast_runs;
    }

    std::mutex m_mutex;
    std::vector<std::shared_ptr<request>> m_held;
    std::thread::id m_handler_thread;
    std::vector<std::pair<std::string, std::thread::id>> m_fast_runs;
    collector m_chained;
    std::shared_ptr<testing::test_endpoint> m_svc;
    std::shared_ptr<testing::test_endpoint> m_fast;
};

TEST_F(delivery_test, a_sender_that_must_not_sleep_gets_the_throttles_pause_back)
{
    // The first request holds the endpoint's (throttled) queue; every later
    // push finds more requests waiting and draws a pause from the seeded
    // generator, exactly as a sleeping push would.
    constexpr int pushes = 60;
    std::ranlux24_base generator(message_queue_impl::generator_seed);
    std::chrono::milliseconds expected{0};
    std::vector<testing::pause_record::pause> expected_pauses;
    for (int waiting = 1; waiting < pushes - 1; ++waiting) {
        const auto pause = generator() % static_cast<unsigned>(waiting);
        expected += std::chrono::milliseconds(pause);
        if (pause > 0)
            expected_pauses.emplace_back(waiting, std::chrono::milliseconds(pause));
    }
    ASSERT_GT(expected.count(), 300);
    auto queue = std::dynamic_pointer_cast<message_queue_impl>(m_svc->message_queue());
    ASSERT_TRUE(queue);
    testing::pause_record paused;
    queue->observe_pauses(paused.observer());

    collector done;
    std::chrono::milliseconds deferred{0};
    send_options options;
    options.deferred_pause = &deferred;
    the_router().send_message(make_envelope(V::Message_Verb_GET, "/hold", nullptr), done.callback(), options);
    ASSERT_TRUE(vyro::testing::eventually([&] {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_held.size() == 1;
    }));
    const auto began = std::chrono::steady_clock::now();
    for (int i = 1; i < pushes; ++i)
        the_router().send_message(make_envelope(V::Message_Verb_GET, "/hold", nullptr), done.callback(), options);
    const auto spent = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(expected, deferred);
    // Sleeping would have taken at least `expected`.
    EXPECT_LT(spent, expected);
    EXPECT_EQ(expected_pauses, paused.pauses());
    queue->observe_pauses({});

    for (int released = 0; released < pushes; ++released) {
        std::shared_ptr<request> next;
        ASSERT_TRUE(vyro::testing::eventually([&] {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_held.size() <= static_cast<std::size_t>(released))
                return false;
            next = m_held[released];
            return true;
        }));
        next->complete_with_success();
    }
    ASSERT_TRUE(done.wait_for_count(pushes));
}

TEST_F(delivery_test, a_callback_may_run_on_the_completing_thread_but_never_inside_the_send)
{
    std::thread::id callback_thread;
    std::mutex mutex;
    std::condition_variable called;
    bool done = false;
    send_options options;
    options.callback_on_completing_thread = true;
    auto callback = [&](std::shared_ptr<request>) {
        std::lock_guard<std::mutex> lock(mutex);
        callback_thread = std::this_thread::get_id();
        done = true;
        called.notify_all();
    };
    auto wait = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        const bool ok = called.wait_for(lock, testing::generous, [&] { return done; });
        done = false;
        return ok;
    };

    the_router().send_message(make_envelope(V::Message_Verb_GET, "/here", nullptr), callback, options);
    ASSERT_TRUE(wait());
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        EXPECT_EQ(m_handler_thread, callback_thread) << "the handler's completion ran the callback itself";
    }

    // Completed inside the send (no such path): posted as usual.
    the_router().send_message(make_envelope(V::Message_Verb_GET, "/nowhere", nullptr), callback, options);
    ASSERT_TRUE(wait());
    EXPECT_NE(std::this_thread::get_id(), callback_thread);

    // Without the option the callback queue runs it.
    the_router().send_message(make_envelope(V::Message_Verb_GET, "/here", nullptr), callback);
    ASSERT_TRUE(wait());
    std::lock_guard<std::mutex> lock(m_mutex);
    EXPECT_NE(m_handler_thread, callback_thread);
}

TEST_F(delivery_test, an_idle_quick_queue_runs_the_handler_on_a_sender_that_allows_it)
{
    const auto self = std::this_thread::get_id();
    auto send = [&](const char* path, const char* id, bool here, std::shared_ptr<request>* answered = nullptr) {
        auto message = make_envelope(V::Message_Verb_GET, path, nullptr);
        message.set_msg_id(id);
        send_options options;
        options.run_quick_handler_here = here;
        options.callback_on_completing_thread = true;
        std::thread::id callback_thread;
        the_router().send_message(
            message,
            [&, answered](std::shared_ptr<request> r) {
                callback_thread = std::this_thread::get_id();
                if (answered)
                    *answered = r;
            },
            options);
        return callback_thread;
    };

    // Idle and allowed: handler and callback ran before the send returned.
    std::shared_ptr<request> answered;
    EXPECT_EQ(self, send("/fast/here", "a", true, &answered));
    ASSERT_EQ(1u, fast_runs().size());
    EXPECT_EQ(self, fast_runs()[0].second);
    ASSERT_TRUE(answered);
    EXPECT_EQ(R::Result_Code_SUCCESS, answered->message().result().code());

    // A handler that throws ends its request as a fault, here as on a worker.
    answered.reset();
    send("/fast/throws", "t", true, &answered);
    ASSERT_TRUE(answered);
    EXPECT_EQ(R::Result_Code_FAULTED, answered->message().result().code());

    // Not allowed by the sender, or a queue that is not quick: a worker.
    collector done;
    the_router().send_message(make_envelope(V::Message_Verb_GET, "/fast/here", nullptr), done.callback());
    send_options allowed;
    allowed.run_quick_handler_here = true;
    the_router().send_message(make_envelope(V::Message_Verb_GET, "/here", nullptr), done.callback(), allowed);
    ASSERT_TRUE(done.wait_for_count(2));
    ASSERT_EQ(2u, fast_runs().size());
    EXPECT_NE(self, fast_runs()[1].second);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        EXPECT_NE(self, m_handler_thread);
    }
}

TEST_F(delivery_test, a_busy_quick_queue_keeps_its_order_on_the_workers)
{
    const auto self = std::this_thread::get_id();
    send_options allowed;
    allowed.run_quick_handler_here = true;
    auto message = [](const char* path, const char* id) {
        auto m = make_envelope(V::Message_Verb_GET, path, nullptr);
        m.set_msg_id(id);
        return m;
    };

    // The first request stays current: the next ones wait behind it and run
    // on the workers, in order, once it is answered.
    collector done;
    the_router().send_message(message("/fast/hold", "held"), done.callback(), allowed);
    ASSERT_EQ(1u, m_held.size());
    the_router().send_message(message("/fast/here", "b"), done.callback(), allowed);
    the_router().send_message(message("/fast/here", "c"), done.callback(), allowed);
    EXPECT_EQ(1u, fast_runs().size());
    m_held[0]->complete_with_success();
    ASSERT_TRUE(done.wait_for_count(3));
    auto runs = fast_runs();
    ASSERT_EQ(3u, runs.size());
    EXPECT_EQ(self, runs[0].second);
    EXPECT_EQ("b", runs[1].first);
    EXPECT_EQ("c", runs[2].first);
    EXPECT_NE(self, runs[1].second);
    EXPECT_NE(self, runs[2].second);

    // Requests that reach the queue while a handler runs on the sender's
    // thread are not run there: they go to the workers after it, in order.
    // (The queue is idle first: "c" was answered from inside the worker's
    // job, which may still be finishing.)
    ASSERT_TRUE(m_fast->message_queue()->wait_until_idle_for(std::chrono::seconds(10)));
    the_router().send_message(message("/fast/chain", "first"), done.callback(), allowed);
    ASSERT_TRUE(done.wait_for_count(4));
    ASSERT_TRUE(m_chained.wait_for_count(2));
    runs = fast_runs();
    ASSERT_EQ(6u, runs.size());
    EXPECT_EQ("first", runs[3].first);
    EXPECT_EQ(self, runs[3].second);
    EXPECT_EQ("second", runs[4].first);
    EXPECT_EQ("third", runs[5].first);
    EXPECT_NE(self, runs[4].second);
    EXPECT_NE(self, runs[5].second);

    // A stopped quick queue keeps the request waiting, even for such a
    // sender; started again, a worker runs it.
    m_fast->message_queue()->stop();
    the_router().send_message(message("/fast/here", "d"), done.callback(), allowed);
    EXPECT_EQ(6u, fast_runs().size());
    m_fast->message_queue()->start(message_queue::throttled);
    ASSERT_TRUE(done.wait_for_count(5));
    runs = fast_runs();
    ASSERT_EQ(7u, runs.size());
    EXPECT_EQ("d", runs[6].first);
    EXPECT_NE(self, runs[6].second);
}

TEST_F(delivery_test, withdrawing_routes_one_by_one_cancels_exactly_their_requests)
{
    // Many routes on one queue, requests waiting and pending on each: every
    // withdrawal must find its own requests among all the others.
    auto queue = the_router().create_message_queue("many");
    constexpr int routes = 300;
    std::vector<registration_token_t> tokens;
    std::vector<std::shared_ptr<request>> deferred;
    std::mutex mutex;
    for (int i = 0; i < routes; ++i)
        tokens.push_back(queue->register_handler(
            V::Message_Verb_GET, "/r" + std::to_string(i),
            [&](std::shared_ptr<request> r) {
                std::lock_guard<std::mutex> lock(mutex);
                deferred.push_back(r);
                return r->complete_later_process_next();
            },
            nullptr));
    collector done;
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < routes; ++i)
            the_router().send_message(make_envelope(V::Message_Verb_GET, "/r" + std::to_string(i), nullptr),
                                      done.callback());
    ASSERT_TRUE(vyro::testing::eventually([&] { return queue->get_pending_requests().size() == 2u * routes; }));

    for (int i = 0; i < routes; i += 2)
        queue->unregister_endpoint(tokens[i]);
    ASSERT_TRUE(done.wait_for_count(routes));
    for (const auto& cancelled : done.requests()) {
        EXPECT_EQ(R::Result_Code_CANCELLED, cancelled->result_code());
        EXPECT_EQ(0, std::stoi(cancelled->path().substr(2)) % 2) << cancelled->path();
    }
    EXPECT_EQ(static_cast<std::size_t>(routes), queue->get_pending_requests().size());
    EXPECT_EQ(routes / 2, queue->all_registration_tokens().tokens_size());
    for (const auto& left : queue->get_pending_requests())
        EXPECT_EQ(1, std::stoi(left->path().substr(2)) % 2) << left->path();
    for (const auto& each : queue->get_pending_requests())
        each->complete_with_success();
    ASSERT_TRUE(done.wait_for_count(2u * routes));
    EXPECT_TRUE(queue->wait_until_idle_for(testing::generous));
    the_router().destroy_message_queue(queue);
}

// A host that leaves without destroying its router: the router goes among
// the static objects at exit, and its shutdown must find what it uses.
TEST(router_at_exit, DISABLED_exits_with_the_router_alive)
{
    if (!std::getenv("VYRO_ROUTER_EXIT_TEST"))
        GTEST_SKIP() << "run by router_at_exit.a_router_left_alive_at_exit_ends_cleanly";
    vyro::util::singleton<router>::create_singleton(std::string("left"), testing::test_config());
    auto endpoint = std::make_shared<testing::test_endpoint>("left endpoint");
    endpoint->routes = [](testing::test_endpoint& e) { e.register_get_handler("/x", testing::succeed()); };
    vyro::util::singleton<router>::instance()->register_endpoint(endpoint);
    vyro::util::singleton<router>::instance()->perform_startup();
    collector done;
    send_get("/x", done.callback());
    ASSERT_TRUE(done.wait_for_count(1));
    std::fflush(stdout);
    std::exit(0);
}

TEST(router_at_exit, a_router_left_alive_at_exit_ends_cleanly)
{
    auto child = vyro::testing::test_program_child("router_at_exit.DISABLED_exits_with_the_router_alive",
                                                   {"VYRO_ROUTER_EXIT_TEST=1"});
    ASSERT_GT(child.pid(), 0);
    // A sanitizer's report (a use after free) ends the process with 1.
    EXPECT_EQ(0, child.wait(std::chrono::seconds(60)));
}

}  // namespace
}  // namespace vyro::router
