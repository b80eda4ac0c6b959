/*
 * Turns a message into a request that is completed once, and runs the dispatch queue on which most
 * completion callbacks execute. The completion methods lead to _complete, which stores the result
 * under the request's own lock, or for lack of memory to complete_out_of_memory; both then go
 * through _completed, which stops the watchdog, frees the message queue, runs or posts the
 * callback and sets the future. A result code other than INVALID marks a request as completed, and
 * the first completion wins. rdp_initialize has to run before callbacks can be posted, and
 * rdp_shutdown waits for those still in flight.
 */
#include "request_impl.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "endpoint_context.hpp"
#include "future_result_impl.hpp"
#include "message_queue_impl.hpp"
#include "router_impl.hpp"
#include "vyro/kit/assert.hpp"
#include "vyro/kit/format.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/router/callback_queue.hpp"
#include "vyro/router/router.hpp"
#include "vyro/util/log_budget.hpp"
#include "vyro/kit/guid.hpp"

namespace vyro::router {

namespace {

using vyro::protocol::Result_Code;
using guard_t = vyro::kit::rw_lock_guard<vyro::kit::spin_rw_lock>;

// Callbacks posted and not yet finished, so that shutdown can let them run.
struct callback_tracker {
    std::mutex mutex;
    std::condition_variable condition;
    std::size_t in_flight = 0;

    // Has to precede the posting or running of the job: run_callback_job ends with done(), so a
    // missing add would take in_flight below zero and, being unsigned, wrap it to a huge count
    // that wait_zero waits on in vain.
    void add()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++in_flight;
    }
    void done()
    {
        std::lock_guard<std::mutex> lock(mutex);
        --in_flight;
        condition.notify_all();
    }
    // False means the timeout passed with callbacks still unfinished; they are not stopped by it.
    bool wait_zero(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return condition.wait_for(lock, timeout, [this] { return in_flight == 0; });
    }
};

// Neither is ever destroyed: a router still alive at exit is destroyed among
// the static objects, in an order nobody controls, and its shutdown must
// find both intact.
callback_tracker& tracker()
{
    static auto* instance = new callback_tracker();
    return *instance;
}

// The pointer is replaced while other threads read it, so it is read and written here through
// std::atomic_load and std::atomic_store. It is null before rdp_initialize and again after
// rdp_shutdown.
std::shared_ptr<vyro::util::dp_queue>& s_callback_queue()
{
    static auto* queue = new std::shared_ptr<vyro::util::dp_queue>();
    return *queue;
}

// Depth of nested sending_scope objects on this thread. While it is above zero, _completed posts
// the callback to the queue even if the request asked for it on the completing thread, so it does
// not run inside the send.
thread_local int t_sending = 0;

// A client may have requests refused by the thousand a second: each cause
// (result code) writes a few lines a second, each saying how many it left
// out. Never destroyed, like the tracker.
constexpr std::size_t lines_a_second = 5;

vyro::util::log_budget& failure_log(Result_Code code)
{
    static auto* budgets = [] {
        auto* made = new std::array<std::unique_ptr<vyro::util::log_budget>, 17>();
        for (auto& budget : *made)
            budget = std::make_unique<vyro::util::log_budget>(std::chrono::seconds(1), lines_a_second);
        return made;
    }();
    // Codes -1 to -15 get a budget of their own and every other value shares the last slot: -3
    // uses slot 3, while -16 and 5 both use slot 16. This keeps the index inside the 17 entries
    // whatever code a peer sends.
    const int index = code < 0 && code > -16 ? -code : 16;
    return *(*budgets)[static_cast<std::size_t>(index)];
}

vyro::util::log_budget& second_completion_log()
{
    static auto* budget = new vyro::util::log_budget(std::chrono::seconds(1), lines_a_second);
    return *budget;
}

// A random (version 4) UUID in its usual text form, from the kit's buffered
// random bytes: one system call per many identifiers, not one each.
std::string random_uuid_text()
{
    const auto bytes = vyro::kit::guid::from_random().bytes();
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens go in before bytes 4, 6, 8 and 10, which gives groups of 8-4-4-4-12 digits: 32
        // digits and 4 hyphens fill the 36 characters reserved. A byte 0x3f is written as "3" and
        // then "f".
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0f]);
    }
    return text;
}

// May be null while no router is current, so callers test it at each use.
router_impl* live_router() { return router_impl::current(); }

void run_callback_job(const std::shared_ptr<request>& self)
{
    // Runs on every way out, including an exception from the callback. The callback is cleared
    // before the count drops, so what it captured is not left to be freed after shutdown has
    // stopped waiting.
    struct finish {
        request_impl* impl;
        ~finish()
        {
            if (impl)
                impl->clear_callback();
            tracker().done();
        }
    };
    auto* impl = dynamic_cast<request_impl*>(self.get());
    finish on_exit{impl};
    if (!impl)
        return;
    // Only a payload that fails to unpack is absorbed here, so a callback may use
    // unpack_payload_or_throw without a try block of its own. Other exceptions pass on to whoever
    // runs the job, after on_exit has done its work.
    try {
        impl->invoke_callback();
    } catch (const request_unpack_exception& e) {
        VYRO_LOG_WARNING("router", "Callback failed to unpack payload: %s. Continuing processing...\n", e.what());
    }
}

// The request is completed: its callback must run, or whoever waits for the
// answer waits for good. Handing it to the callback queue allocates; when
// memory runs out it is tried again while other work gives some back, and
// at last run here.
void hand_to_callbacks(vyro::util::dp_queue& callbacks, const std::shared_ptr<request>& self)
{
    // 100 attempts with 10 ms between them hold the completing thread for about one second at most
    // before the callback runs on that thread. The caller has already counted the job in the
    // tracker, so a retry must not count it again.
    constexpr int attempts = 100;
    constexpr std::chrono::milliseconds pause{10};
    for (int attempt = 0; attempt < attempts; ++attempt) {
        try {
            callbacks.async([self] { run_callback_job(self); });
            return;
        } catch (const std::bad_alloc&) {
            std::this_thread::sleep_for(pause);
        }
    }
    run_callback_job(self);
}

}  // namespace

// Must not be called again until rdp_shutdown has cleared the queue; the assertion checks this.
void rdp_initialize(std::size_t worker_count)
{
    VYRO_ASSERT(!std::atomic_load(&s_callback_queue()));
    auto queue = std::make_shared<vyro::util::dp_queue>("router callback", static_cast<int>(worker_count));
    std::atomic_store(&s_callback_queue(), queue);
}

// Waits in two stages, each bounded by drain_timeout: first for the counted callbacks, then for
// other holders of the queue. With 500 ms it can therefore take about a second. Completions that
// look for the queue after the pointer is cleared find null and drop their callback with an error
// line.
void rdp_shutdown(std::chrono::milliseconds drain_timeout)
{
    auto queue = std::atomic_load(&s_callback_queue());
    VYRO_ASSERT(queue);
    if (!tracker().wait_zero(drain_timeout))
        VYRO_LOG_WARNING("router", "router callback: callbacks still running after %lld ms; dropping the rest\n",
                         static_cast<long long>(drain_timeout.count()));
    std::atomic_store(&s_callback_queue(), std::shared_ptr<vyro::util::dp_queue>());
    // A completion racing with this may still hold a copy for a moment; the
    // last reference must not end up on one of the queue's own workers.
    const auto deadline = std::chrono::steady_clock::now() + drain_timeout;
    // A count of 1 means that only this local pointer is left, so the queue is freed by this
    // thread on return.
    while (queue.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::shared_ptr<vyro::util::dp_queue> callback_queue() { return std::atomic_load(&s_callback_queue()); }

request_impl::sending_scope::sending_scope() { ++t_sending; }
request_impl::sending_scope::~sending_scope() { --t_sending; }

// --- construction ---------------------------------------------------------

request_impl::request_impl(std::shared_ptr<endpoint_context> context, vyro::protocol::Message message,
                           completion_callback_t callback)
    : m_message(std::move(message)), m_handler(context ? context->m_handler : handler_t()),
      m_endpoint_context(std::move(context)), m_callback(std::move(callback))
{
    _assign_id();
}

request_impl::request_impl(const std::string& path, handler_t handler, completion_callback_t callback)
    : m_handler(std::move(handler)), m_callback(std::move(callback))
{
    // A request made from a path alone gets the verb SET and an empty payload.
    m_message.set_verb(vyro::protocol::Message_Verb_SET);
    m_message.set_path(path);
    _assign_id();
}

request_impl::request_impl(const vyro::protocol::Message& message, handler_t handler, completion_callback_t callback)
    : m_message(message), m_handler(std::move(handler)), m_callback(std::move(callback))
{
    _assign_id();
}

request_impl::request_impl(const vyro::protocol::Message& message, completion_callback_t callback)
    : m_message(message), m_callback(std::move(callback))
{
    _assign_id();
}

request_impl::~request_impl() = default;

// An id already in the message is kept, since the answer to a request from another process is
// matched by it; only an empty one is replaced.
void request_impl::_assign_id()
{
    if (m_message.msg_id().empty())
        m_message.set_msg_id(random_uuid_text());
}

// Requests have to be owned by a shared_ptr, as the factories here ensure: completion, the
// callback and the watchdog all call shared_from_this, which throws std::bad_weak_ptr on an object
// without such an owner.
std::shared_ptr<request> request_impl::create_request(std::shared_ptr<endpoint_context> context,
                                                      const vyro::protocol::Message& message,
                                                      const completion_callback_t& callback)
{
    return std::make_shared<request_impl>(std::move(context), message, callback);
}

std::shared_ptr<request> request_impl::create_request(const vyro::protocol::Message& message, handler_t handler,
                                                      const completion_callback_t& callback)
{
    return std::make_shared<request_impl>(message, std::move(handler), callback);
}

std::shared_ptr<request> request_impl::create_direct_request(const std::string& path, handler_t handler,
                                                             const completion_callback_t& callback)
{
    return std::make_shared<request_impl>(path, std::move(handler), callback);
}

// --- accessors ------------------------------------------------------------

std::string request_impl::uid() const { return m_message.msg_id(); }
// Returned without the lock. Completion writes the payload and the result, so a reader that may
// run at the same time as a completion should use message_copy or serialize_message, which take
// it.
const vyro::protocol::Message& request_impl::message() const { return m_message; }
handler_t request_impl::endpoint_handler() const { return m_handler; }

// A request built without an endpoint context, such as a direct one, yields the invalid token.
registration_token_t request_impl::endpoint_token() const
{
    return m_endpoint_context ? m_endpoint_context->m_token : invalid_registration_token;
}

bool request_impl::is_get() const { return m_message.verb() == vyro::protocol::Message_Verb_GET; }
bool request_impl::is_set() const { return m_message.verb() == vyro::protocol::Message_Verb_SET; }
bool request_impl::is_remove() const { return m_message.verb() == vyro::protocol::Message_Verb_REMOVE; }
bool request_impl::is_subscribe() const { return m_message.verb() == vyro::protocol::Message_Verb_SUBSCRIBE; }
bool request_impl::is_broadcast() const { return m_message.verb() == vyro::protocol::Message_Verb_BROADCAST; }
std::string request_impl::path() const { return m_message.path(); }
const google::protobuf::Any& request_impl::payload() const { return m_message.payload(); }

// Takes no lock and reads only the verb and the path, which completion leaves alone. _complete
// relies on this, as it calls it with the exclusive lock held. A GET for "/a/b" gives "[GET
// /a/b]".
std::string request_impl::description() const
{
    try {
        return vyro::kit::format_string("[%s %s]", vyro::protocol::Message_Verb_Name(m_message.verb()).c_str(),
                                        m_message.path().c_str());
    } catch (const std::bad_alloc&) {
        // Short enough to be kept inside the string itself, with no
        // allocation: a log line naming a request never stops its way.
        return "[request]";
    }
}

// A negative result code counts as failure and leaves the target untouched. A null target, or a
// payload of another type than the target's, also gives false.
bool request_impl::unpack_payload(google::protobuf::Message* target) const
{
    if (result_code() < 0)
        return false;
    return target && m_message.payload().UnpackTo(target);
}

// The code is tested here as well as in unpack_payload so that a failed request and a mismatched
// payload give different texts.
void request_impl::unpack_payload_or_throw(google::protobuf::Message* target) const
{
    if (result_code() < 0)
        throw request_unpack_exception("Request status is not OK!");
    if (!unpack_payload(target))
        throw request_unpack_exception("Wrong payload format!");
}

// Takes no lock, so the caller must hold the guard; code that already holds it must use this
// instead of result_code(), which would take it again. A message without a result reads as
// INVALID, meaning still open.
Result_Code request_impl::_code() const
{
    return m_message.has_result() ? m_message.result().code() : vyro::protocol::Result_Code_INVALID;
}

Result_Code request_impl::result_code() const
{
    guard_t guard(const_cast<request_impl&>(*this), true);
    return _code();
}

// Serialized under the guard, so a completion on another thread cannot change the payload or
// result halfway through.
bool request_impl::serialize_message(std::string* bytes) const
{
    guard_t guard(const_cast<request_impl&>(*this), true);
    return m_message.SerializeToString(bytes);
}

vyro::protocol::Message request_impl::message_copy() const
{
    guard_t guard(const_cast<request_impl&>(*this), true);
    return m_message;
}

bool request_impl::is_success() const { return result_code() == vyro::protocol::Result_Code_SUCCESS; }
bool request_impl::has_been_completed() const { return result_code() != vyro::protocol::Result_Code_INVALID; }

// Empty while there is no result, because protobuf then returns its default instance.
std::string request_impl::result_what() const
{
    guard_t guard(const_cast<request_impl&>(*this), true);
    return m_message.result().what();
}

// --- completion -----------------------------------------------------------

request::status request_impl::complete_with_error(Result_Code code, const std::string& what)
{
    // With no payload passed, the one already in the message stays there, so a request completed
    // this way still carries what it was sent with.
    return _complete(code, what, nullptr);
}

const char* const request_impl::out_of_memory_text = "the server ran out of memory handling the request";

// Allocates, so it has to run while memory is still available; complete_out_of_memory only moves
// the finished result into place.
std::unique_ptr<vyro::protocol::Result> request_impl::_make_out_of_memory_result()
{
    auto result = std::make_unique<vyro::protocol::Result>();
    result->set_code(vyro::protocol::Result_Code_FAULTED);
    result->set_what(out_of_memory_text);
    return result;
}

// Does nothing if the request is already completed or the prepared result is gone. The message
// takes ownership of that result. The queue is read under the guard, as in _complete, so that a
// concurrent join_message_queue is either seen here or refused. As the method is noexcept, an
// exception that got past the catch below would end the process.
request::status request_impl::complete_out_of_memory() noexcept
{
    std::shared_ptr<message_queue> queue;
    {
        guard_t guard(*this, false);
        if (_code() != vyro::protocol::Result_Code_INVALID || !m_out_of_memory_result)
            return status::completed;
        // Made with the request: placing it allocates nothing, and its
        // code marks the request completed.
        m_message.set_allocated_result(m_out_of_memory_result.release());
        std::lock_guard<std::mutex> lock(m_fields_mutex);
        queue = m_message_queue;
    }
    try {
        return _completed(vyro::protocol::Result_Code_FAULTED, m_message.result().what(), std::move(queue));
    } catch (...) {
        // What hands the answer on copes with memory running out itself;
        // anything else that throws here (a callback of someone else's) ends
        // with its line, not the process.
        VYRO_LOG_ERROR("router", "%s", "handing on a request completed for lack of memory threw\n");
        return status::completed;
    }
}

// Decides under the exclusive guard which completion counts, and calls _completed only after
// releasing it, since callbacks and the queue may come back to this request. The lock order is the
// guard first, then m_fields_mutex, as in join_message_queue. A null payload leaves the message's
// own in place.
request::status request_impl::_complete(Result_Code code, const std::string& text, const google::protobuf::Any* payload)
{
    static const std::string no_code_text = "completed without a result code";
    const std::string* what = &text;
    std::shared_ptr<message_queue> queue;
    {
        guard_t guard(*this, false);
        const Result_Code current = _code();
        // A handler may still finish work on a request that was cancelled in the meantime, so this
        // is logged as information, and the cancelled result stands.
        if (current == vyro::protocol::Result_Code_CANCELLED) {
            VYRO_LOG_INFO("router", "Router::completing cancelled request: %s\n", description().c_str());
            stop_watchdog();
            return status::completed;
        }
        if (current != vyro::protocol::Result_Code_INVALID) {
            std::size_t left_out = 0;
            // Broadcasts and late cancellations are passed over without a line. The budget is
            // asked last, so these cases neither use it up nor count among the lines left out.
            if (!is_broadcast() && code != vyro::protocol::Result_Code_CANCELLED &&
                second_completion_log().allow(left_out))
                VYRO_LOG_WARNING("router",
                                 "Request (%s) has completed already (code 0x%08x). Do NOT call complete_* on it "
                                 "again! (%zu more left out)\n",
                                 description().c_str(), static_cast<unsigned>(current), left_out);
            return status::completed;
        }
        // INVALID is the mark of an open request, so storing it would leave the request open for
        // good. Code INVALID with an empty text is stored as FAULTED with "completed without a
        // result code"; a text that was given is kept.
        if (code == vyro::protocol::Result_Code_INVALID) {
            VYRO_LOG_ERROR("router", "Request (%s): Cannot complete with code INVALID!\n", description().c_str());
            code = vyro::protocol::Result_Code_FAULTED;
            if (what->empty())
                what = &no_code_text;
        }
        if (payload)
            *m_message.mutable_payload() = *payload;
        auto* result = m_message.mutable_result();
        // The code last: it marks the request completed, so what may fail
        // for lack of memory comes before it.
        result->set_what(*what);
        result->set_code(code);
        // What it was made for cannot come now.
        m_out_of_memory_result.reset();
        // Read with the result set, under the same guard as a push joins
        // the queue: a push after this refuses the request, one before it
        // is seen here.
        std::lock_guard<std::mutex> lock(m_fields_mutex);
        queue = m_message_queue;
    }
    return _completed(code, *what, std::move(queue));
}

// Entered once per request, by the completion that stored the result, and with the guard released.
// The order matters: the queue lets go of the request before the callback runs or is posted, and
// the future is set last.
request::status request_impl::_completed(Result_Code code, const std::string& what,
                                         std::shared_ptr<message_queue> queue)
{
    // Completed from here on: whatever runs out of memory now, the request
    // is still let go by its queue and its callback still runs, or whoever
    // waits for the answer would wait for good.
    stop_watchdog();
    try {
        std::size_t left_out = 0;
        if (code != vyro::protocol::Result_Code_SUCCESS && failure_log(code).allow(left_out))
            VYRO_LOG_WARNING("router", "Request (%s) failed with %08x: %.256s (%zu more with this code left out)\n",
                             description().c_str(), static_cast<unsigned>(code), what.c_str(), left_out);
    } catch (const std::bad_alloc&) {
        // Only the line is lost.
    }

    // Keeps the object alive to the end of this method, even if the queue and the callback drop
    // the last other references.
    std::shared_ptr<request> self = shared_from_this();
    bool has_callback = false;
    bool here = false;
    std::shared_ptr<future_result> future;
    {
        // Everything needed is read in one go and the mutex released before calling out, because a
        // callback that asks this request for its queue or future takes the same mutex.
        std::lock_guard<std::mutex> lock(m_fields_mutex);
        has_callback = static_cast<bool>(m_callback);
        here = m_callback_on_completing_thread && t_sending == 0;
        future = m_future.lock();
    }
    if (queue) {
        if (auto* impl = dynamic_cast<message_queue_impl*>(queue.get()))
            impl->finalize_request(self);
    }
    // Counted in the tracker even though it runs right here, because run_callback_job takes one
    // off at its end and rdp_shutdown has to wait for it too.
    if (has_callback && here) {
        tracker().add();
        run_callback_job(self);
    } else if (has_callback) {
        // The local copy keeps the queue alive while the job is handed over, even if rdp_shutdown
        // clears the shared pointer meanwhile. Without a queue only the callback is lost; a
        // waiting future is still set below.
        auto callbacks = callback_queue();
        if (!callbacks) {
            VYRO_LOG_ERROR("router", "Request (%s): the router is gone; its completion callback is dropped\n",
                           description().c_str());
        } else {
            tracker().add();
            hand_to_callbacks(*callbacks, self);
        }
    }
    // A callback run on this thread has finished by now, while a posted one may not even have
    // started, so a waiter on the future must not count on the callback's effects.
    if (future) {
        auto* impl = dynamic_cast<future_result_impl*>(future.get());
        VYRO_ASSERT(impl);
        impl->set_result(self);
    }
    return status::completed;
}

request::status request_impl::complete_with_success()
{
    // Success takes the same way as an error, with an empty text and no payload.
    return complete_with_error(vyro::protocol::Result_Code_SUCCESS, std::string());
}

request::status request_impl::complete_with_payload(const google::protobuf::Message& payload)
{
    google::protobuf::Any any;
    // Packed before _complete takes the guard, so other threads do not spin while the payload is
    // serialized.
    any.PackFrom(payload);
    return _complete(vyro::protocol::Result_Code_SUCCESS, std::string(), &any);
}

// Copies code, text and payload from the other request. A null one gives FAULTED with "no answer";
// one that is itself still open has code INVALID, which _complete also turns into FAULTED.
request::status request_impl::complete_with_request(std::shared_ptr<request> other)
{
    if (!other)
        return complete_with_error(vyro::protocol::Result_Code_FAULTED, "no answer");
    return _complete(other->result_code(), other->result_what(), &other->payload());
}

request::status request_impl::complete_with_message(vyro::protocol::Message& answer)
{
    return _complete(answer.result().code(), answer.result().what(), &answer.payload());
}

// The check and the start of the watchdog share the guard under which a completion stores its
// code. A completion that came first leaves nothing to watch; one that comes later stops the
// watchdog after this has started it. Without the guard, a watchdog could be started on a request
// already completed and stay on.
request::status request_impl::complete_later()
{
    guard_t guard(*this, false);
    if (_code() == vyro::protocol::Result_Code_INVALID)
        start_watchdog();
    return status::later;
}

// Guards the watchdog as complete_later does; only the returned status differs.
request::status request_impl::complete_later_process_next()
{
    guard_t guard(*this, false);
    if (_code() == vyro::protocol::Result_Code_INVALID)
        start_watchdog();
    return status::later_process_next;
}

void request_impl::forward_to(const std::string& path, const google::protobuf::Message* payload)
{
    // The new message gets no msg_id here, so the forward does not share this request's id.
    vyro::protocol::Message forwarded;
    forwarded.set_verb(m_message.verb());
    forwarded.set_path(path);
    if (payload) {
        // A payload that is already an Any is copied as it is; PackFrom would wrap it in a second
        // Any, which the receiver could not unpack as the inner type. With no payload given, this
        // request's own is sent on.
        if (const auto* any = dynamic_cast<const google::protobuf::Any*>(payload))
            *forwarded.mutable_payload() = *any;
        else
            forwarded.mutable_payload()->PackFrom(*payload);
    } else {
        *forwarded.mutable_payload() = m_message.payload();
    }
    // The forward's callback holds only a weak reference, so it does not keep this request alive;
    // if the request is gone when the answer comes, the answer is dropped.
    std::weak_ptr<request> weak_self = weak_from_this();
    auto* the_router = live_router();
    if (!the_router) {
        complete_with_error(vyro::protocol::Result_Code_CANCELLED, "system is shutting down.");
        return;
    }
    // Forwarded on behalf of the same user: a forward reaches no further than
    // its sender could.
    send_options options;
    options.sender_user = m_sender_user;
    the_router->send_message(
        forwarded,
        [weak_self](std::shared_ptr<request> answer) {
            auto self = weak_self.lock();
            if (!self || !answer)
                return;
            VYRO_LOG_DEBUG("router", "forwarding completing self:%s with %s\n", self->description().c_str(),
                           answer->description().c_str());
            self->complete_with_request(answer);
        },
        options);
}

request::status request_impl::complete_by_forwarding_to(const std::string& path,
                                                        const google::protobuf::Message* payload)
{
    // The answer may arrive before the send returns. The request is then already completed, and
    // complete_later_process_next starts no watchdog for it.
    forward_to(path, payload);
    return complete_later_process_next();
}

// --- router-side members --------------------------------------------------

std::optional<std::uint32_t> request_impl::sender_user() const { return m_sender_user; }
void request_impl::set_sender_user(std::optional<std::uint32_t> user) { m_sender_user = user; }

void request_impl::set_endpoint(std::shared_ptr<endpoint_context> context)
{
    // The handler is copied out before the context is moved from; the other way round, the pointer
    // tested here would be null. A null context clears the handler too.
    m_handler = context ? context->m_handler : handler_t();
    m_endpoint_context = std::move(context);
}

// Returns false for a completed request, which the queue must then not take in, as nothing would
// finalize it there. Taking the guard keeps a completion from falling between the check and the
// assignment: it either comes first and is seen here, or comes later and finds the queue.
bool request_impl::join_message_queue(std::shared_ptr<message_queue> queue)
{
    guard_t guard(*this, true);
    if (_code() != vyro::protocol::Result_Code_INVALID)
        return false;
    std::lock_guard<std::mutex> lock(m_fields_mutex);
    m_message_queue = std::move(queue);
    return true;
}

std::shared_ptr<message_queue> request_impl::get_message_queue() const
{
    std::lock_guard<std::mutex> lock(m_fields_mutex);
    return m_message_queue;
}

// Held weakly, so the request does not keep a future alive that nobody waits for. Completion reads
// it once, so one attached after that is not set by this request.
void request_impl::attach_to_future_result(std::shared_ptr<future_result> future)
{
    std::lock_guard<std::mutex> lock(m_fields_mutex);
    m_future = future;
}

bool request_impl::has_future() const
{
    std::lock_guard<std::mutex> lock(m_fields_mutex);
    return !m_future.expired();
}

std::shared_ptr<future_result> request_impl::attached_future() const
{
    std::lock_guard<std::mutex> lock(m_fields_mutex);
    return m_future.lock();
}

// Gives a copy, which is empty once invoke_callback has taken the callback out.
completion_callback_t request_impl::callback() const
{
    std::lock_guard<std::mutex> lock(m_fields_mutex);
    return m_callback;
}

// Has to be set before completion, which reads the flag once. It has no effect while the
// completing thread is inside a sending_scope.
void request_impl::set_callback_on_completing_thread()
{
    std::lock_guard<std::mutex> lock(m_fields_mutex);
    m_callback_on_completing_thread = true;
}

void request_impl::invoke_callback()
{
    // Taken out, not copied: it runs once, and a copy could need the memory
    // that just ran out, leaving whoever waits for the answer waiting.
    completion_callback_t callback;
    {
        std::lock_guard<std::mutex> lock(m_fields_mutex);
        callback.swap(m_callback);
    }
    // Called with the mutex released, so the callback may use this request freely. A second call
    // finds the member empty and does nothing.
    if (callback)
        callback(shared_from_this());
}

void request_impl::clear_callback()
{
    // Declared outside the locked block, so the callback and what it captured are destroyed after
    // the mutex is released; a captured object's destructor may then call back into this request
    // without a deadlock.
    completion_callback_t released;
    {
        std::lock_guard<std::mutex> lock(m_fields_mutex);
        released.swap(m_callback);
    }
}

// Without a current router the request simply goes unwatched. Both callers hold the guard, so the
// router's start_watching must not take this request's lock.
void request_impl::start_watchdog()
{
    if (auto* the_router = live_router())
        the_router->start_watching(shared_from_this());
}

// Also reached for requests that were never watched, since _completed calls it for every
// completion.
void request_impl::stop_watchdog()
{
    if (auto* the_router = live_router())
        the_router->stop_watching(shared_from_this());
}

}  // namespace vyro::router
