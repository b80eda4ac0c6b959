/*
 * Checks how a queue takes requests, runs their handlers and reports when it is idle. A pushed
 * request waits in the request queue until a worker makes it current and calls its handler; what
 * the handler returns decides whether the queue goes on at once, blocks until completion
 * (complete_later) or goes on with the request still pending (complete_later_process_next). Many
 * tests stop the queue first, which lets requests pile up in a known order without a worker taking
 * them. Handlers run on other threads, so tests reach a known point through a collector, a promise
 * or eventually() before they check or complete anything.
 */
#include "message_queue_impl.hpp"

#include <gtest/gtest.h>

#include <future>
#include <new>
#include <random>
#include <stdexcept>
#include <thread>

#include "request_impl.hpp"
#include "router_impl.hpp"
#include "router_test_support.hpp"
#include "vyro/testing/eventually.hpp"

namespace vyro::router {
namespace {

using testing::collector;
using testing::pause_record;
using vyro::protocol::Message_Verb;
using vyro::protocol::Result_Code;

class message_queue_test : public testing::router_test {
protected:
    void SetUp() override
    {
        router_test::SetUp();
        start_router();
    }

    // The tests need members of the implementation, such as busy_count and observe_pauses, so the
    // interface pointer is cast down; the result is null if the queue is of another type.
    std::shared_ptr<message_queue_impl> make_queue(const std::string& name)
    {
        return std::dynamic_pointer_cast<message_queue_impl>(the_router().create_message_queue(name));
    }

    // A request for the queue only, with its own handler (like an
    // endpoint's start request).
    static std::shared_ptr<request> direct(const std::string& path, handler_t handler,
                                           completion_callback_t callback = {})
    {
        return request_impl::create_direct_request(path, std::move(handler), std::move(callback));
    }
};

TEST_F(message_queue_test, stopped_queue_keeps_requests_in_order_until_started)
{
    auto queue = make_queue("q-stopped");
    std::vector<std::string> order;
    std::mutex order_mutex;
    auto record = [&](std::shared_ptr<request> request) {
        {
            std::lock_guard<std::mutex> lock(order_mutex);
            order.push_back(request->path());
        }
        return request->complete_with_success();
    };
    queue->stop();
    collector done;
    // True means that this push started a processing job. The later pushes find processing active
    // and return false, although the stopped queue runs nothing yet.
    EXPECT_TRUE(queue->push_request(direct("one", record, done.callback())));
    EXPECT_FALSE(queue->push_request(direct("two", record, done.callback())));
    EXPECT_FALSE(queue->push_request(direct("three", record, done.callback())));
    EXPECT_FALSE(queue->started());
    EXPECT_EQ(3u, queue->get_request_queue().size());
    EXPECT_TRUE(m_log.contains(" starting new processing job for q-stopped"));
    EXPECT_TRUE(m_log.contains(" processing is active for q-stopped:"));

    queue->start(message_queue::unthrottled);
    ASSERT_TRUE(done.wait_for_count(3));
    EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), order);
    EXPECT_TRUE(queue->wait_until_idle_for(testing::generous));
}

TEST_F(message_queue_test, later_blocks_the_queue_until_completed)
{
    auto queue = make_queue("q-later");
    std::shared_ptr<request> deferred;
    // The handler writes deferred on a worker while the test thread polls it, so the polling below
    // locks as well.
    std::mutex deferred_mutex;
    collector done;
    queue->push_request(direct(
        "slow",
        [&](std::shared_ptr<request> request) {
            std::lock_guard<std::mutex> lock(deferred_mutex);
            deferred = request;
            return request->complete_later();
        },
        done.callback()));
    // Until the handler has run, "slow" itself could be the one waiting, and the size check below
    // would count both.
    ASSERT_TRUE(vyro::testing::eventually([&] {
        std::lock_guard<std::mutex> lock(deferred_mutex);
        return deferred != nullptr;
    }));
    queue->push_request(direct("fast", testing::succeed(), done.callback()));
    // The current request blocks the queue: "fast" stays waiting.
    ASSERT_EQ(1u, queue->get_request_queue().size());
    EXPECT_EQ(0u, done.size());

    // Completing the current request from outside the queue's worker is what sets "fast" going; no
    // further push is needed.
    deferred->complete_with_success();
    ASSERT_TRUE(done.wait_for_count(2));
    EXPECT_TRUE(queue->wait_until_idle_for(testing::generous));
}

// Memory runs out making the job that would process the request waiting
// behind a deferred one, as the deferred one completes: nothing else is
// pushed, yet the waiting request is served at the watchdog's next period.
// Before, the queue owed the job until another request came, if one ever did.
class message_queue_memory_test : public message_queue_test {
protected:
    // A short period keeps the wait for the watchdog's retry short.
    message_queue_memory_test() { m_config.watchdog_period = std::chrono::milliseconds(50); }
    void TearDown() override
    {
        // The counter is shared by the whole process and outlives the test, so one left over would
        // make a later test's job fail.
        router_impl::failing_job_posts().store(0);
        message_queue_test::TearDown();
    }
};

TEST_F(message_queue_memory_test, a_processing_job_memory_failed_to_make_is_asked_for_again)
{
    auto queue = make_queue("q-owed");
    // The promise hands the request to the test and orders the handler's write before the read, so
    // no mutex is needed.
    std::promise<std::shared_ptr<request>> deferred;
    collector done;
    queue->push_request(direct(
        "slow",
        [&](std::shared_ptr<request> request) {
            deferred.set_value(request);
            return request->complete_later();
        },
        done.callback()));
    auto slow = deferred.get_future();
    ASSERT_EQ(std::future_status::ready, slow.wait_for(testing::generous));
    queue->push_request(direct("fast", testing::succeed(), done.callback()));
    ASSERT_EQ(1u, queue->get_request_queue().size());
    // Its processing has ended: "slow" deferred (pending and current),
    // "fast" waiting, no job running; the completion must ask for one.
    // Pending first: it stays 1 from the handler's return on.
    ASSERT_TRUE(vyro::testing::eventually([&] { return queue->pending_count() == 1 && queue->busy_count() == 3; }));

    router_impl::failing_job_posts().store(1);
    slow.get()->complete_with_success();
    // Already 0 when complete_with_success returns: the completion itself asked for the job and
    // used the failure up, not some later push.
    EXPECT_EQ(0, router_impl::failing_job_posts().load()) << "the failure was injected";
    EXPECT_TRUE(m_log.contains("no memory for the job that processes the queue"));
    ASSERT_TRUE(done.wait_for_count(2));
    EXPECT_TRUE(done.requests().back()->is_success());
    EXPECT_TRUE(queue->wait_until_idle_for(testing::generous));
}

TEST_F(message_queue_test, later_process_next_lets_the_next_request_run)
{
    auto queue = make_queue("q-next");
    std::shared_ptr<request> deferred;
    collector fast_done;
    collector slow_done;
    queue->push_request(direct(
        "slow",
        [&](std::shared_ptr<request> request) {
            deferred = request;
            return request->complete_later_process_next();
        },
        slow_done.callback()));
    queue->push_request(direct("fast", testing::succeed(), fast_done.callback()));
    // "fast" finishing while "slow" is open proves that complete_later_process_next does not block
    // the queue.
    ASSERT_TRUE(fast_done.wait_for_count(1));
    auto pending = queue->get_pending_requests();
    ASSERT_EQ(1u, pending.size());
    EXPECT_EQ("slow", pending.front()->path());
    // A pending request counts as unfinished work, so the queue is not idle even with nothing
    // waiting or running.
    EXPECT_FALSE(queue->wait_until_idle_for(std::chrono::milliseconds(0)));

    pending.front()->complete_with_success();
    ASSERT_TRUE(slow_done.wait_for_count(1));
    EXPECT_TRUE(queue->get_pending_requests().empty());
    EXPECT_TRUE(queue->wait_until_idle_for(testing::generous));
}

// A request that has completed is nobody's to serve. Whether it completed
// before its push (another thread answered or cancelled it meanwhile, or it
// came with a result) or while it waited, the queue neither runs it nor
// keeps it: the next request is served, and once the test lets go of its
// own reference nothing holds the completed request (held by its queue, it
// would hold the queue in turn, and neither would ever be freed).
TEST_F(message_queue_test, a_completed_request_is_never_kept_nor_made_current)
{
    enum class when { before_push_here, before_push_elsewhere, born_with_a_result, while_waiting };
    struct row {
        const char* name;
        when completed;
    };
    const row rows[] = {
        {"completed before its push", when::before_push_here},
        {"completed by another thread before its push", when::before_push_elsewhere},
        {"made with a result", when::born_with_a_result},
        {"completed while waiting", when::while_waiting},
    };
    int index = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto queue = make_queue("q-completed-" + std::to_string(index++));
        // Counts handler runs; it must stay 0, since in each of the four rows the request is
        // complete before its handler could be called.
        std::atomic<int> runs{0};
        auto counted = [&runs](std::shared_ptr<request> request) {
            ++runs;
            return request->complete_with_success();
        };
        // Keeps no reference, unlike a collector.
        const completion_callback_t ignore = [](std::shared_ptr<request>) {};
        collector next_done;
        std::shared_ptr<request> first;
        if (r.completed == when::born_with_a_result) {
            vyro::protocol::Message answered;
            answered.set_verb(Message_Verb::Message_Verb_SET);
            answered.set_path("first");
            // A message that already carries a result code makes the request complete from the
            // moment it is created.
            answered.mutable_result()->set_code(Result_Code::Result_Code_SUCCESS);
            first = request_impl::create_request(answered, counted, ignore);
        } else {
            first = direct("first", counted, ignore);
        }
        if (r.completed == when::before_push_here)
            first->complete_with_error(Result_Code::Result_Code_CANCELLED, "gone");
        if (r.completed == when::before_push_elsewhere)
            std::thread([first] { first->complete_with_error(Result_Code::Result_Code_UNREACHABLE, "gone"); }).join();
        // Stopped here so that the request is really queued before it completes; a running queue
        // could serve it first.
        if (r.completed == when::while_waiting)
            queue->stop();
        queue->push_request(first);
        if (r.completed == when::while_waiting) {
            ASSERT_EQ(1u, queue->get_request_queue().size());
            first->complete_with_error(Result_Code::Result_Code_CANCELLED, "gone");
            queue->start(message_queue::unthrottled);
        } else {
            // A request complete before its push is not queued at all, which can be checked at
            // once without waiting for a worker.
            EXPECT_TRUE(queue->get_request_queue().empty());
        }
        queue->push_request(direct("next", testing::succeed(), next_done.callback()));

        ASSERT_TRUE(next_done.wait_for_count(1)) << "the completed request blocks the queue";
        EXPECT_TRUE(next_done.requests().front()->is_success());
        ASSERT_TRUE(queue->wait_until_idle_for(testing::generous));
        EXPECT_EQ(0, runs.load()) << "a completed request was handed to its handler";
        EXPECT_TRUE(queue->get_pending_requests().empty());

        // With the test's own pointer gone, the weak one expires as soon as no list, job or
        // callback refers to the request.
        std::weak_ptr<request> first_left = first;
        first.reset();
        // The callback's job drops its reference once it has run.
        ASSERT_TRUE(vyro::testing::eventually([&] { return first_left.expired(); }))
            << "something still holds the completed request";
    }
}

// Pairs a handler that misbehaves with the result code and text its caller must get and a fragment
// of the log that must appear.
struct handler_fault {
    const char* name;
    handler_t handler;
    Result_Code code;
    const char* what;
    const char* log_line;
};

TEST_F(message_queue_test, handler_faults_complete_the_request_and_the_queue_goes_on)
{
    // Expected texts with St13runtime_error hold the mangled type name that typeid gives under the
    // Itanium C++ ABI, so another ABI would need other strings.
    const handler_fault cases[] = {
        {"runtime_error", [](std::shared_ptr<request>) -> request::status { throw std::runtime_error("boom"); },
         Result_Code::Result_Code_FAULTED, "St13runtime_error, boom",
         "message handler raised exception: St13runtime_error, boom"},
        {"wrong_payload",
         [](std::shared_ptr<request> request) {
             // The request carries no payload, so unpacking throws and the completion after it is
             // not reached.
             vyro::protocol::Routes target;
             request->unpack_payload_or_throw(&target);
             return request->complete_with_success();
         },
         Result_Code::Result_Code_INVALID_ARG, "Wrong payload format!", "failed with ffffffff: Wrong payload format!"},
        {"out_of_memory", [](std::shared_ptr<request>) -> request::status { throw std::bad_alloc(); },
         Result_Code::Result_Code_FAULTED, "the server ran out of memory handling the request",
         "memory ran out while a message handler worked"},
        {"unknown", [](std::shared_ptr<request>) -> request::status { throw 7; }, Result_Code::Result_Code_FAULTED,
         "Handler raised an unknown exception.", "message handler raised and unknown exception!"},
        {"completes_then_throws",
         [](std::shared_ptr<request> request) -> request::status {
             // The completion made before the throw stands: the caller sees SUCCESS with no text,
             // and the exception is left to the log.
             request->complete_with_success();
             throw std::runtime_error("after");
         },
         Result_Code::Result_Code_SUCCESS, "", "has completed already"},
        {"claims_completed", [](std::shared_ptr<request>) { return request::status::completed; },
         Result_Code::Result_Code_FAULTED, "handler returned without completing the request",
         "handler returned completed without completing"},
        {"answers_invalid",
         [](std::shared_ptr<request> request) {
             return request->complete_with_error(Result_Code::Result_Code_INVALID, "");
         },
         Result_Code::Result_Code_FAULTED, "completed without a result code", "Cannot complete with code INVALID!"},
        {"no_handler", handler_t(), Result_Code::Result_Code_CANCELLED, "request has no handler.",
         "but it doesn't have a handler!"},
    };
    int index = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A capture for this row alone, so that a line logged by an earlier row cannot satisfy the
        // check.
        testing::log_capture log;
        auto queue = make_queue("q-fault-" + std::to_string(index++));
        collector faulty;
        collector next;
        queue->push_request(direct("faulty", row.handler, faulty.callback()));
        // A plain request behind the faulty one shows that the fault did not end the processing or
        // block the queue.
        queue->push_request(direct("next", testing::succeed(), next.callback()));
        ASSERT_TRUE(faulty.wait_for_count(1));
        ASSERT_TRUE(next.wait_for_count(1));
        const auto result = faulty.requests().front();
        EXPECT_EQ(row.code, result->result_code());
        EXPECT_EQ(row.what, result->result_what());
        EXPECT_TRUE(log.contains(row.log_line));
        EXPECT_TRUE(next.requests().front()->is_success());
        // One callback even where a handler completed the request and then threw.
        EXPECT_EQ(1u, faulty.size());
    }
}

TEST_F(message_queue_test, throttle_pauses_follow_the_seeded_generator_after_every_start)
{
    auto queue = make_queue("q-throttle");
    pause_record record;
    queue->observe_pauses(record.observer());
    constexpr int pushes = 10;
    std::vector<pause_record::pause> expected;
    // The same engine with the same seed replays the draws the queue makes, so the expected pauses
    // can be computed beforehand.
    std::ranlux24_base generator(message_queue_impl::generator_seed);
    // The first push finds nothing waiting and draws nothing, so ten pushes make nine draws. The
    // pause is the draw modulo the number waiting: 5 waiting gives 0 to 4 ms, and 1 waiting gives
    // 0. A zero is not recorded, yet its draw is used up, so the calls must stay in step.
    for (int waiting = 1; waiting < pushes; ++waiting) {
        const auto wait = generator() % static_cast<unsigned>(waiting);
        if (wait > 0)
            expected.emplace_back(waiting, std::chrono::milliseconds(wait));
    }
    ASSERT_FALSE(expected.empty());

    // The second round must match the first, which fails if the generator carries on from where
    // the last round left it.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        record.clear();
        // Stopped and restarted: start seeds the generator afresh.
        queue->stop();
        collector done;
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < pushes; ++i)
            queue->push_request(direct("t", testing::succeed(), done.callback()));
        const auto spent = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(expected, record.pauses());
        // A push that may sleep takes its pause.
        EXPECT_GE(spent, record.total());
        queue->start(message_queue::throttled);
        ASSERT_TRUE(done.wait_for_count(pushes));
        ASSERT_TRUE(queue->wait_until_idle_for(testing::generous));
    }
}

TEST_F(message_queue_test, unthrottled_queue_never_pauses)
{
    auto queue = make_queue("q-free");
    pause_record record;
    queue->observe_pauses(record.observer());
    queue->stop();
    // The start sets the mode and the stop after it keeps it; ten pushes on the stopped queue then
    // pile up, which would bring pauses if it were throttled.
    queue->start(message_queue::unthrottled);
    queue->stop();
    collector done;
    for (int i = 0; i < 10; ++i)
        queue->push_request(direct("t", testing::succeed(), done.callback()));
    EXPECT_TRUE(record.pauses().empty());
    EXPECT_FALSE(m_log.contains("Flow control q-free"));
    queue->start(message_queue::throttled);
    ASSERT_TRUE(done.wait_for_count(10));
}

// The pauses the flow-control lines of `queue` account for: one per line
// written for a pause, plus the counts of those left out.
std::size_t pauses_in_log(const vyro::testing::log_capture& log, const std::string& queue)
{
    const std::string marker = " more pauses left out of the log)";
    std::size_t accounted = 0;
    for (const auto& line : log.lines_with("Flow control " + queue + " ")) {
        const auto mark = line.find(marker);
        if (line.find(" milliseconds") != std::string::npos)
            ++accounted;
        if (mark != std::string::npos) {
            const auto open = line.rfind('(', mark);
            // For "(37 more pauses left out of the log)" the marker starts at the space after 37,
            // so the text between it and the bracket is "37". A line that also reports a pause of
            // its own adds 1 + 37 = 38.
            accounted += std::stoul(line.substr(open + 1, mark - open - 1));
        }
    }
    return accounted;
}

// A client's flood of one endpoint pauses nearly every push: the log gets a
// few flow-control lines a second, and once the flood is over, with no push
// after it, the lines account for every pause, the last ones counted.
TEST_F(message_queue_test, a_flood_of_pauses_then_silence_writes_a_few_lines_that_count_every_pause)
{
    auto queue = make_queue("q-flood");
    pause_record record;
    queue->observe_pauses(record.observer());
    queue->stop();
    collector done;
    // Passing deferred adds the pauses up instead of sleeping them. Slept, they would average
    // about half the number waiting, in ms: near 998 seconds in total for 2000 pushes.
    std::chrono::milliseconds deferred{0};
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i)
        queue->push_request(direct("t", testing::succeed(), done.callback()), &deferred);
    const auto flood_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    // Of 1999 draws, one with w waiting is zero with a chance of about 1 in w, some 8 in total, so
    // 1900 leaves ample room.
    EXPECT_GT(record.pauses().size(), 1900u);
    EXPECT_GE(m_log.count("Flow control q-flood has"), 1u);
    EXPECT_EQ(record.total(), deferred);

    // Silence: the count of those left out is written all the same.
    ASSERT_TRUE(vyro::testing::eventually([&] { return pauses_in_log(m_log, "q-flood") == record.pauses().size(); },
                                          testing::generous))
        << pauses_in_log(m_log, "q-flood") << " of " << record.pauses().size() << " pauses in the log";
    const auto lines = m_log.lines_with("Flow control q-flood ");
    EXPECT_NE(std::string::npos, lines.back().find("more pauses left out of the log)")) << lines.back();
    // A few lines a second for the pauses, and a count each second at most.
    const auto wrote = m_log.count("Flow control q-flood has");
    // flood_seconds is cut to whole seconds, so 1 is added for the part that was cut: 2.7 s counts
    // as 3 seconds' worth of lines.
    EXPECT_LE(wrote, message_queue_impl::pause_lines_a_second * static_cast<std::size_t>(flood_seconds + 1));
    EXPECT_LE(lines.size() - wrote, static_cast<std::size_t>(flood_seconds + 1));

    queue->start(message_queue::unthrottled);
    ASSERT_TRUE(done.wait_for_count(2000));
}

// A queue that stops (at shutdown) writes the count of the pauses left out
// at once: nobody waits for the second to end.
TEST_F(message_queue_test, a_queue_that_stops_writes_the_count_of_its_pauses_at_once)
{
    auto queue = make_queue("q-stops");
    pause_record record;
    queue->observe_pauses(record.observer());
    queue->stop();
    collector done;
    std::chrono::milliseconds deferred{0};
    for (int i = 0; i < 2000; ++i)
        queue->push_request(direct("t", testing::succeed(), done.callback()), &deferred);
    // The pauses must outnumber the lines of one second, or there might be nothing left out to
    // count.
    ASSERT_GT(record.pauses().size(), message_queue_impl::pause_lines_a_second);
    // The queue is stopped already; a repeated stop still writes the open count, and the check
    // below does not wait for it.
    queue->stop();
    EXPECT_EQ(record.pauses().size(), pauses_in_log(m_log, "q-stops"));
    // Nothing is counted twice by a flush that comes later.
    queue->stop();
    EXPECT_EQ(record.pauses().size(), pauses_in_log(m_log, "q-stops"));

    queue->start(message_queue::unthrottled);
    ASSERT_TRUE(done.wait_for_count(2000));
}

// One request of each state is cancelled: the first "/q/a" is pending after its deferral and the
// second waits on the stopped queue. The "/q/b" behind them must stay, because cancelling goes by
// registration token and not by queue.
TEST_F(message_queue_test, unregistering_a_route_cancels_its_waiting_and_pending_requests)
{
    auto queue = make_queue("q-cancel");
    std::shared_ptr<request> first_a;
    auto defer = [&](std::shared_ptr<request> request) {
        // Defers the first call alone; a later one would succeed, which would show up as a wrong
        // result code if a cancelled request were run.
        if (!first_a) {
            first_a = request;
            return request->complete_later_process_next();
        }
        return request->complete_with_success();
    };
    const auto token_a = queue->register_handler(Message_Verb::Message_Verb_GET, "/q/a", defer, nullptr);
    const auto token_b = queue->register_handler(Message_Verb::Message_Verb_GET, "/q/b", testing::succeed(), nullptr);
    ASSERT_NE(invalid_registration_token, token_a);
    ASSERT_NE(invalid_registration_token, token_b);

    collector a_done;
    collector b_done;
    send_get("/q/a", a_done.callback());
    ASSERT_TRUE(vyro::testing::eventually([&] { return queue->get_pending_requests().size() == 1; }));
    // The worker has left its loop: nothing takes the next requests off the
    // stopped queue (on a busy machine it could still be looping).
    ASSERT_TRUE(m_log.wait_for("finished processing requests on queue 'q-cancel'"));
    queue->stop();
    send_get("/q/a", a_done.callback());
    send_get("/q/b", b_done.callback());
    ASSERT_EQ(2u, queue->get_request_queue().size());

    queue->unregister_endpoint(token_a);
    ASSERT_TRUE(a_done.wait_for_count(2));
    for (const auto& cancelled : a_done.requests()) {
        EXPECT_EQ(Result_Code::Result_Code_CANCELLED, cancelled->result_code());
        EXPECT_EQ("endpoint was unregistered.", cancelled->result_what());
    }
    const auto tokens = queue->all_registration_tokens();
    ASSERT_EQ(1, tokens.tokens_size());
    EXPECT_EQ(token_b, tokens.tokens(0));
    ASSERT_EQ(1u, queue->get_request_queue().size());
    EXPECT_EQ("/q/b", queue->get_request_queue().front()->path());

    // The deferred handler's late answer is ignored; the route is gone.
    first_a->complete_with_success();
    // The first completion wins, so this late success leaves the code CANCELLED.
    EXPECT_EQ(Result_Code::Result_Code_CANCELLED, first_a->result_code());
    collector gone;
    // Answered although the queue is stopped, so the request does not wait on it once the route is
    // gone.
    send_get("/q/a", gone.callback());
    ASSERT_TRUE(gone.wait_for_count(1));
    EXPECT_EQ(Result_Code::Result_Code_NO_SUCH_PATH, gone.requests().front()->result_code());

    queue->start(message_queue::throttled);
    ASSERT_TRUE(b_done.wait_for_count(1));
    EXPECT_TRUE(b_done.requests().front()->is_success());
}

// Cancelling (shutdown, a withdrawn route) never completes a request whose
// handler is still running: the handler reads its envelope, which a
// completion rewrites. What the handler leaves open is cancelled as it
// returns; what it completed itself keeps its own result.
TEST_F(message_queue_test, cancelling_leaves_a_running_request_to_its_handler_until_it_returns)
{
    enum class ending { later_process_next, later, success };
    struct row {
        const char* name;
        ending end;
        bool by_token;
        Result_Code expected;
    };
    const row rows[] = {
        {"deferred, all cancelled", ending::later_process_next, false, Result_Code::Result_Code_CANCELLED},
        {"held, all cancelled", ending::later, false, Result_Code::Result_Code_CANCELLED},
        {"answered, all cancelled", ending::success, false, Result_Code::Result_Code_SUCCESS},
        {"deferred, route withdrawn", ending::later_process_next, true, Result_Code::Result_Code_CANCELLED},
        {"answered, route withdrawn", ending::success, true, Result_Code::Result_Code_SUCCESS},
    };
    int index = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto queue = make_queue("q-running-" + std::to_string(index));
        const std::string path = "/q/running/" + std::to_string(index++);
        std::promise<void> entered;
        std::promise<void> release;
        // A shared_future can be copied into the handler, which a plain future cannot.
        auto released = release.get_future().share();
        const auto token = queue->register_handler(
            Message_Verb::Message_Verb_GET, path,
            [&entered, released, end = r.end](std::shared_ptr<request> request) {
                entered.set_value();
                released.wait();
                // Reads the envelope as a handler does, after the cancel.
                if (request->message().path().empty() || request->has_been_completed())
                    return request->complete_with_error(Result_Code::Result_Code_FAULTED, "touched while running");
                if (end == ending::success)
                    return request->complete_with_success();
                return end == ending::later ? request->complete_later() : request->complete_later_process_next();
            },
            nullptr);
        collector done;
        send_get(path, done.callback());
        // The cancel below has to meet a running handler; sooner, the request might still be
        // waiting and be cancelled at once.
        entered.get_future().wait();

        if (r.by_token)
            queue->unregister_endpoint(token);
        else
            queue->cancel_all_requests("stopping");
        EXPECT_EQ(0u, done.size()) << "completed while its handler ran";

        release.set_value();
        ASSERT_TRUE(done.wait_for_count(1));
        EXPECT_EQ(r.expected, done.requests().front()->result_code());
        if (r.expected == Result_Code::Result_Code_CANCELLED) {
            // The reason given at the cancel is kept until the handler returns, although nothing
            // could be completed at that time.
            EXPECT_EQ(r.by_token ? "endpoint was unregistered." : "stopping", done.requests().front()->result_what());
        }
        // The request is finished for the queue too: a cancelled one is not left pending or
        // current.
        EXPECT_TRUE(queue->wait_until_idle_for(testing::generous));
        if (!r.by_token)
            queue->unregister_endpoint(token);
    }
}

TEST_F(message_queue_test, wait_until_idle_returns_on_an_idle_queue)
{
    auto queue = make_queue("q-idle");
    // The untimed wait has no result to check; it passes by returning.
    queue->wait_until_idle();
    EXPECT_TRUE(queue->wait_until_idle_for(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace vyro::router
