/*
 * Checks the life of a single request without a router: each test builds one from an envelope,
 * completes or defers it, and reads back its code, text, payload or log lines. The result is
 * stored in the envelope by the complete_* call itself, so it is read at once, without waiting.
 * Callbacks run later on the callback queue, which the fixture starts before each test and shuts
 * down after it. Tests that depend on a callback therefore wait on a collector or on the log
 * before they assert.
 */
#include "request_impl.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "router_test_support.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/protocol/message.pb.h"
#include "vyro/router/callback_queue.hpp"

namespace vyro::router {
namespace {

using testing::collector;
using testing::log_capture;
using vyro::protocol::Message;
using vyro::protocol::Message_Verb;
using vyro::protocol::Result_Code;

// Requests on their own: completion needs only the callback queue.
class request_test : public ::testing::Test {
protected:
    void SetUp() override { rdp_initialize(2); }
    void TearDown() override { rdp_shutdown(); }

    // Sets verb and path only, so id, origin, result and payload stay unset unless a test adds
    // them.
    static Message envelope(Message_Verb verb, const std::string& path)
    {
        Message message;
        message.set_verb(verb);
        message.set_path(path);
        return message;
    }

    // Built before SetUp and destroyed after TearDown, so it is there for as long as the queue
    // runs.
    log_capture m_log;
};

TEST_F(request_test, gives_a_message_id_only_to_an_envelope_without_one)
{
    auto fresh = request_impl::create_request(envelope(Message_Verb::Message_Verb_GET, "/a"), handler_t(), {});
    // Only length and difference are checked; the format of a generated id is left open.
    EXPECT_EQ(36u, fresh->uid().size());
    auto other = request_impl::create_request(envelope(Message_Verb::Message_Verb_GET, "/a"), handler_t(), {});
    EXPECT_NE(fresh->uid(), other->uid());

    Message with_id = envelope(Message_Verb::Message_Verb_GET, "/a");
    with_id.set_msg_id("given");
    EXPECT_EQ("given", request_impl::create_request(with_id, handler_t(), {})->uid());
}

TEST_F(request_test, direct_request_is_a_bare_set_on_its_path)
{
    auto direct = request_impl::create_direct_request("start:x", handler_t(), {});
    const Message& message = direct->message();
    EXPECT_EQ(Message_Verb::Message_Verb_SET, message.verb());
    EXPECT_EQ("start:x", message.path());
    EXPECT_TRUE(message.origin().empty());
    EXPECT_FALSE(message.has_result());
    EXPECT_FALSE(message.has_payload());
    // The description is the verb without its enum prefix, then the path. Log searches in the
    // other tests rely on this form.
    EXPECT_EQ("[SET start:x]", direct->description());
}

// One row: a request of `verb` completed twice; what the envelope keeps, how
// often the callback ran, and which log line (if any) the second completion
// wrote.
struct completion_case {
    const char* name;
    Message_Verb verb;
    Result_Code first_code;
    const char* first_what;
    Result_Code second_code;
    const char* second_what;
    // Can differ from first_code: an INVALID first completion is stored as FAULTED.
    Result_Code kept_code;
    const char* kept_what;
    const char* second_log;  // nullptr: the second completion logs nothing
};

TEST_F(request_test, completion_rules)
{
    using R = Result_Code;
    using V = Message_Verb;
    // In each row the first completion wins. A late one is logged with the stored code, not the
    // new one: in invalid_is_a_fault the second call brings SUCCESS, which would print as
    // 0x00000001, yet the line shows 0xfffffff8, a negative code (-8) in 32-bit hex. Nothing is
    // logged when the request is a broadcast or the late code is CANCELLED, and a request
    // cancelled first gets a line of its own.
    const completion_case cases[] = {
        {"success_then_success", V::Message_Verb_GET, R::Result_Code_SUCCESS, "", R::Result_Code_SUCCESS, "again",
         R::Result_Code_SUCCESS, "", "has completed already (code 0x00000001)"},
        {"success_then_error", V::Message_Verb_SET, R::Result_Code_SUCCESS, "", R::Result_Code_FAULTED, "late",
         R::Result_Code_SUCCESS, "", "Do NOT call complete_* on it again!"},
        {"broadcast_twice", V::Message_Verb_BROADCAST, R::Result_Code_SUCCESS, "one", R::Result_Code_FAULTED, "two",
         R::Result_Code_SUCCESS, "one", nullptr},
        {"success_then_cancelled", V::Message_Verb_GET, R::Result_Code_SUCCESS, "", R::Result_Code_CANCELLED, "x",
         R::Result_Code_SUCCESS, "", nullptr},
        {"cancelled_then_success", V::Message_Verb_GET, R::Result_Code_CANCELLED, "gone", R::Result_Code_SUCCESS, "",
         R::Result_Code_CANCELLED, "gone", "Router::completing cancelled request: [GET /p]"},
        {"invalid_is_a_fault", V::Message_Verb_GET, R::Result_Code_INVALID, "", R::Result_Code_SUCCESS, "",
         R::Result_Code_FAULTED, "completed without a result code", "has completed already (code 0xfffffff8)"},
        {"invalid_keeps_its_text", V::Message_Verb_REMOVE, R::Result_Code_INVALID, "peer said nothing",
         R::Result_Code_CANCELLED, "", R::Result_Code_FAULTED, "peer said nothing", nullptr},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The rows share the path /p, so a line from an earlier row would match the same searches;
        // hence a capture for each row.
        log_capture log;
        collector callbacks;
        auto request = request_impl::create_request(envelope(row.verb, "/p"), handler_t(), callbacks.callback());
        // Both calls return completed, even the ignored one, so the status does not tell a caller
        // whether its result was kept. The variable hides the class name, but lookup before ::
        // skips variables, so request::status still compiles.
        EXPECT_EQ(request::status::completed, request->complete_with_error(row.first_code, row.first_what));
        // The first completion may log a failure line of its own, so silence of the second is
        // measured as an unchanged count, not as zero. "/p]" matches the end of the description.
        const std::size_t lines_after_first = log.count("/p]");
        EXPECT_EQ(request::status::completed, request->complete_with_error(row.second_code, row.second_what));
        EXPECT_EQ(row.kept_code, request->result_code());
        EXPECT_EQ(row.kept_what, request->result_what());
        EXPECT_TRUE(request->has_been_completed());
        if (row.second_log)
            EXPECT_TRUE(log.contains(row.second_log));
        else
            EXPECT_EQ(lines_after_first, log.count("/p]"));
        ASSERT_TRUE(callbacks.wait_for_count(1));
        // Completion posts one callback only; the tracker lets it finish
        // before this row's collector goes away.
        rdp_shutdown();
        // The next row needs a running queue, and so does TearDown, which shuts it down once more.
        rdp_initialize(2);
        // Counted after the shutdown because the wait above returns at the first callback and
        // would not notice a second one still on its way.
        EXPECT_EQ(1u, callbacks.size());
    }
}

TEST_F(request_test, failure_line_names_the_request_code_and_text)
{
    auto request = request_impl::create_request(envelope(Message_Verb::Message_Verb_GET, "/a"), handler_t(), {});
    request->complete_with_error(Result_Code::Result_Code_NO_SUCH_PATH, "x");
    // Here the code is printed in hex without 0x: fffffffd is -3 as a signed 32-bit value. The
    // line is written before complete_with_error returns, so no wait is needed.
    EXPECT_TRUE(m_log.contains("Request ([GET /a]) failed with fffffffd: x"));

    auto good = request_impl::create_request(envelope(Message_Verb::Message_Verb_GET, "/b"), handler_t(), {});
    EXPECT_EQ(request::status::completed, good->complete_with_success());
    EXPECT_TRUE(good->is_success());
    EXPECT_EQ("", good->result_what());
    // The path is part of the search because the failure line of /a is already in the same
    // capture.
    EXPECT_FALSE(m_log.contains("[GET /b]) failed"));
}

TEST_F(request_test, deferring_returns_its_status_and_changes_nothing)
{
    auto open = request_impl::create_request(envelope(Message_Verb::Message_Verb_GET, "/a"), handler_t(), {});
    // Compared as plain integers, so renumbering the status values fails this test.
    EXPECT_EQ(7776, static_cast<int>(open->complete_later()));
    EXPECT_EQ(10958, static_cast<int>(open->complete_later_process_next()));
    EXPECT_FALSE(open->has_been_completed());
    open->complete_with_success();
    // Deferring after completion still returns later, and the stored success stays.
    EXPECT_EQ(request::status::later, open->complete_later());
    EXPECT_TRUE(open->is_success());
}

TEST_F(request_test, completes_with_another_requests_payload_code_and_text)
{
    vyro::protocol::Routes payload;
    payload.add_route()->set_path("/x");
    auto other = request_impl::create_request(envelope(Message_Verb::Message_Verb_GET, "/o"), handler_t(), {});
    other->complete_with_payload(payload);
    auto faulted = request_impl::create_request(envelope(Message_Verb::Message_Verb_GET, "/f"), handler_t(), {});
    faulted->complete_with_error(Result_Code::Result_Code_FAULTED, "broken");

    auto takes_payload = request_impl::create_request(envelope(Message_Verb::Message_Verb_GET, "/t"), handler_t(), {});
    takes_payload->complete_with_request(other);
    vyro::protocol::Routes unpacked;
    // Asserted, not just expected, because route(0) below needs at least one entry.
    ASSERT_TRUE(takes_payload->unpack_payload(&unpacked));
    EXPECT_EQ("/x", unpacked.route(0).path());

    auto takes_fault = request_impl::create_request(envelope(Message_Verb::Message_Verb_GET, "/t"), handler_t(), {});
    takes_fault->complete_with_request(faulted);
    EXPECT_EQ(Result_Code::Result_Code_FAULTED, takes_fault->result_code());
    EXPECT_EQ("broken", takes_fault->result_what());

    // An answer without a code cannot leave the request open.
    Message silent_answer;
    auto takes_silence = request_impl::create_request(envelope(Message_Verb::Message_Verb_SET, "/t"), handler_t(), {});
    takes_silence->complete_with_message(silent_answer);
    EXPECT_EQ(Result_Code::Result_Code_FAULTED, takes_silence->result_code());
}

TEST_F(request_test, an_ignored_completion_leaves_the_payload_alone)
{
    vyro::protocol::Routes first;
    first.add_route()->set_path("/first");
    // A broadcast may be completed again without a log line, so here the payload is what shows
    // that the second answer was dropped.
    auto broadcast =
        request_impl::create_request(envelope(Message_Verb::Message_Verb_BROADCAST, "/b"), handler_t(), {});
    broadcast->complete_with_payload(first);
    Message answer;
    // The answer is complete in itself, with a success code and a payload, so only the earlier
    // completion can be the reason for ignoring it.
    answer.mutable_result()->set_code(Result_Code::Result_Code_SUCCESS);
    vyro::protocol::Routes second;
    second.add_route()->set_path("/second");
    answer.mutable_payload()->PackFrom(second);
    broadcast->complete_with_message(answer);
    vyro::protocol::Routes kept;
    ASSERT_TRUE(broadcast->unpack_payload(&kept));
    EXPECT_EQ("/first", kept.route(0).path());
}

TEST_F(request_test, unpacking)
{
    vyro::protocol::Routes routes;
    routes.add_route()->set_path("/r");
    // The payload is part of the envelope from the start; no completion is needed to put it there.
    Message with_routes = envelope(Message_Verb::Message_Verb_SET, "/u");
    with_routes.mutable_payload()->PackFrom(routes);

    {
        SCOPED_TRACE("open request unpacks");
        auto open = request_impl::create_request(with_routes, handler_t(), {});
        vyro::protocol::Routes target;
        EXPECT_TRUE(open->unpack_payload(&target));
        EXPECT_EQ("/r", target.route(0).path());
        EXPECT_NO_THROW(open->unpack_payload_or_throw(&target));
    }
    {
        SCOPED_TRACE("error result refuses even the right type");
        auto failed = request_impl::create_request(with_routes, handler_t(), {});
        // The payload type matches the target, so the refusal comes from the result code, and the
        // exception text says so.
        failed->complete_with_error(Result_Code::Result_Code_UNREACHABLE, "no");
        vyro::protocol::Routes target;
        EXPECT_FALSE(failed->unpack_payload(&target));
        try {
            failed->unpack_payload_or_throw(&target);
            ADD_FAILURE() << "no exception";
        } catch (const request_unpack_exception& e) {
            EXPECT_STREQ("Request status is not OK!", e.what());
        }
    }
    // A missing payload and one of another type give the same exception text, so a caller cannot
    // tell them apart by it.
    for (const bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "no payload" : "payload of another type");
        auto wrong = request_impl::create_request(empty ? envelope(Message_Verb::Message_Verb_SET, "/u") : with_routes,
                                                  handler_t(), {});
        vyro::protocol::RegistrationTokens target;
        EXPECT_FALSE(wrong->unpack_payload(&target));
        try {
            wrong->unpack_payload_or_throw(&target);
            ADD_FAILURE() << "no exception";
        } catch (const request_unpack_exception& e) {
            EXPECT_STREQ("Wrong payload format!", e.what());
        }
    }
}

TEST_F(request_test, callback_that_fails_to_unpack_is_logged_and_released)
{
    auto held = std::make_shared<int>(0);
    // Observes the callback's lifetime: the lambda owns a copy of held, so watch expires once
    // every copy of the lambda is gone.
    std::weak_ptr<int> watch = held;
    // The parameter type is qualified because the variable being declared is already in scope here
    // and hides the class name.
    auto request = request_impl::create_request(
        envelope(Message_Verb::Message_Verb_GET, "/c"), handler_t(),
        [held](std::shared_ptr<vyro::router::request>) { throw request_unpack_exception("Wrong payload format!"); });
    // Drops the test's own reference, without which watch could never expire.
    held.reset();
    request->complete_with_success();
    ASSERT_TRUE(m_log.wait_for("Callback failed to unpack payload: Wrong payload format!. Continuing processing..."));
    // The callback may be released a little after the log line appears, hence the polling. The
    // test still holds the request, so expiry proves that the callback was let go, not that the
    // request died.
    ASSERT_TRUE(vyro::testing::eventually([&] { return watch.expired(); }));
    EXPECT_FALSE(std::dynamic_pointer_cast<request_impl>(request)->callback());
    EXPECT_EQ(1u, m_log.count("Callback failed to unpack payload"));
}

TEST_F(request_test, callbacks_run_on_the_callback_queue_not_the_completing_thread)
{
    std::thread::id callback_thread;
    collector done;
    auto callback = done.callback();
    auto request = request_impl::create_request(envelope(Message_Verb::Message_Verb_GET, "/t"), handler_t(),
                                                [&, callback](std::shared_ptr<vyro::router::request> r) {
                                                    // Stored before the collector is called: its mutex
                                                    // then makes the write visible to the test thread
                                                    // once wait_for_count returns.
                                                    callback_thread = std::this_thread::get_id();
                                                    callback(r);
                                                });
    request->complete_with_success();
    ASSERT_TRUE(done.wait_for_count(1));
    EXPECT_NE(std::this_thread::get_id(), callback_thread);
}

}  // namespace
}  // namespace vyro::router
