// Sending and posting: validation, the lifecycle gate, routing by verb and
// the processing jobs of the message queues.

#include <iterator>
#include <new>
#include <array>
#include <stdexcept>

#include "future_result_impl.hpp"
#include "message_queue_impl.hpp"
#include "request_impl.hpp"
#include "router_impl.hpp"
#include "vyro/kit/assert.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/util/log_budget.hpp"

namespace vyro::router {

namespace {

using vyro::protocol::Message;
using V = vyro::protocol::Message_Verb;

// Gives, for "/a", the text "message path '/a' not found.", used when no route at all has the
// path.
std::string no_such_path(const Message& message) { return "message path '" + message.path() + "' not found."; }

// For a path that has routes, but none for this verb: a SET sent to "/a" where only GET is
// registered reads "no handler for 'SET /a'."
std::string no_handler(const Message& message)
{
    return "no handler for '" + vyro::protocol::Message_Verb_Name(message.verb()) + " " + message.path() + "'.";
}

// GET and SET go to one route at most, and register_handler refuses a second one for the same
// path. A message with another verb goes to each matching route.
bool fans_out(V verb) { return verb != V::Message_Verb_GET && verb != V::Message_Verb_SET; }

}  // namespace

// Runs first in _send and post_message, before the origin is filled in and before the lifecycle
// gate, so a message refused here is neither held back nor routed. Each of the three causes has
// its own log budget, so a flood of one does not silence the others.
bool router_impl::is_valid_message(const Message& message)
{
    // A client of the API server can send these at will: each cause writes
    // a few lines a second (never destroyed: a router may outlive statics).
    static auto* budgets = [] {
        auto* made = new std::array<std::unique_ptr<vyro::util::log_budget>, 3>();
        for (auto& budget : *made)
            budget = std::make_unique<vyro::util::log_budget>(std::chrono::seconds(1), 5);
        return made;
    }();
    std::size_t left_out = 0;
    if (message.verb() == V::Message_Verb_SUBSCRIBE) {
        if ((*budgets)[0]->allow(left_out))
            VYRO_LOG_ERROR("router",
                           "ERROR: It is NOT valid to send a message with verb 'SUBSCRIBE'! Use the endpoint_base "
                           "function 'register_subscription' instead! (%zu more left out)\n",
                           left_out);
        return false;
    }
    if (message.verb() == V::Message_Verb_UNSUBSCRIBE) {
        if ((*budgets)[1]->allow(left_out))
            VYRO_LOG_ERROR("router",
                           "ERROR: It is NOT valid to send a message with verb 'UNSUBSCRIBE'! Unsubscribing is "
                           "usually done by deleting the message_queue! (%zu more left out)\n",
                           left_out);
        return false;
    }
    // A result that is present but still carries the code INVALID counts as not filled in and
    // passes; any other code marks a message that was already answered.
    if (message.has_result() && message.result().code() != vyro::protocol::Result_Code_INVALID) {
        if ((*budgets)[2]->allow(left_out))
            VYRO_LOG_ERROR("router",
                           "ERROR: It is NOT valid to send a message which has the RESULT already filled in! Make "
                           "sure to use a CLEARED Message protocol buffer when sending messages (%zu more left "
                           "out)\n",
                           left_out);
        return false;
    }
    return true;
}

// Tells the two failures of routing apart for the callers: an unknown path leaves path_known
// false, while a known path without the verb sets it true and returns an empty list. The list
// shares ownership of the contexts, so a route unregistered after the lock is released stays valid
// for the push, and the context itself then decides whether to take the request.
std::list<std::shared_ptr<endpoint_context>> router_impl::_match(const Message& message, bool& path_known)
{
    std::list<std::shared_ptr<endpoint_context>> matches;
    vyro::util::reader_lock_guard guard(m_routing_table);
    auto range = m_routing_table.equal_range(message.path());
    path_known = range.first != range.second;
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second->m_verb != message.verb())
            continue;
        matches.push_back(it->second);
        if (!fans_out(message.verb()))
            break;
    }
    return matches;
}

// When push_request returns false, this only writes debug lines; it neither retries nor completes
// the request. The level is checked first so that counting the pending requests costs nothing when
// the lines would not be written.
void router_impl::_push(const std::shared_ptr<endpoint_context>& context, const std::shared_ptr<request>& request,
                        std::chrono::milliseconds* deferred, std::shared_ptr<message_queue_impl>* run_here)
{
    if (context->push_request(request, deferred, run_here))
        return;
    if (vyro::kit::logger_manager::instance().level() < vyro::kit::log_debug)
        return;
    // A count, not a list: naming every pending request on every push made
    // the log grow with the square of the requests. Per request, so at
    // debug.
    std::size_t pending = 0;
    if (auto* queue = dynamic_cast<message_queue_impl*>(context->m_message_queue.get()))
        pending = queue->pending_count();
    VYRO_LOG_DEBUG("router", "Queue %s busy processing other job\n", context->m_message_queue->queue_name().c_str());
    VYRO_LOG_DEBUG("router", "  Pending: %zu requests\n", pending);
}

// The context is null for a request that exists only to deliver an error to the callback. The
// options are applied before the request is handed out, because the caller completes or pushes it
// right away and the callback may run from then on.
std::shared_ptr<request> router_impl::_sent_request(std::shared_ptr<endpoint_context> context, Message message,
                                                    const completion_callback_t& callback, const send_options& options)
{
    auto created = std::make_shared<request_impl>(std::move(context), std::move(message), callback);
    if (options.callback_on_completing_thread)
        created->set_callback_on_completing_thread();
    created->set_sender_user(options.sender_user);
    return created;
}

// Reads the phase again under the lock, since the callers' unlocked look may be out of date. If
// start-up activated the router in between, this returns false and the caller routes the message.
// If the router is still idle, the request joins the list before start-up can take the lock,
// activate and empty it.
bool router_impl::_hold_or_cancel(const std::shared_ptr<request>& request)
{
    const std::string& path = request->message().path();
    {
        vyro::kit::rw_lock_guard<vyro::kit::spin_rw_lock> guard(m_startup_messages_lock, false);
        const int phase = m_phase.load();
        if (phase == 1)
            return false;
        if (phase == 0) {
            VYRO_LOG_DEBUG("router", "Message to >%s< is being held back until we're done with startup...\n",
                           path.c_str());
            m_startup_messages.push_back(request);
            return true;
        }
    }
    VYRO_LOG_DEBUG("router", "Message to >%s< is being cancelled because we're shutting down...\n", path.c_str());
    // Completed after the lock is released, because the completion may run a callback that sends
    // another message and so comes back to this lock.
    request->complete_with_error(vyro::protocol::Result_Code_CANCELLED, "system is shutting down.");
    return true;
}

// Returns true when the caller should route the message itself, and false when it was held back or
// cancelled here. While active, this costs one atomic read and neither a lock nor a request. The
// origin must be set already.
bool router_impl::verify_for_send(const Message& message, completion_callback_t callback)
{
    VYRO_ASSERT(!message.origin().empty());
    if (m_phase.load() == 1)
        return true;
    auto held = std::make_shared<request_impl>(message, std::move(callback));
    return !_hold_or_cancel(held);
}

bool router_impl::verify_for_post(const Message& message, future_result_impl* future)
{
    VYRO_ASSERT(!message.origin().empty());
    if (m_phase.load() == 1)
        return true;
    // The request carries no callback: its outcome reaches the poster through the future. It is
    // attached before _hold_or_cancel, which may complete it at once when the router is down. The
    // future must already be owned by a shared_ptr, as shared_from_this requires.
    auto held = std::make_shared<request_impl>(message, completion_callback_t());
    auto shared_future = std::static_pointer_cast<future_result_impl>(future->shared_from_this());
    held->attach_to_future_result(shared_future);
    shared_future->add_companion_request(held);
    return !_hold_or_cancel(held);
}

void router_impl::send_message(Message message, completion_callback_t callback)
{
    send_message(std::move(message), std::move(callback), send_options());
}

void router_impl::send_message(Message message, completion_callback_t callback, const send_options& options)
{
    std::shared_ptr<message_queue_impl> run_here;
    // A null pointer tells the push that no queue may be claimed for this thread. Otherwise a
    // queue claimed during the send comes back in run_here and is run below.
    _send(std::move(message), std::move(callback), options, options.run_quick_handler_here ? &run_here : nullptr);
    // Outside the send: the handler and a callback delivered on the
    // completing thread may run here now.
    if (run_here)
        run_here->run_claimed();
}

void router_impl::_send(Message message, completion_callback_t callback, const send_options& options,
                        std::shared_ptr<message_queue_impl>* run_here)
{
    // Lasts until this function returns, so it also covers the error completions below, but has
    // ended by the time send_message calls run_claimed.
    const request_impl::sending_scope inside_send;
    if (!is_valid_message(message)) {
        VYRO_LOG_ERROR("router", "Trying to send invalid message! - not sending it.\n");
        return;
    }
    // Must come before verify_for_send, which asserts that the origin is set. An origin given by
    // the sender is kept.
    if (message.origin().empty())
        message.set_origin(m_origin);
    // The callback goes in as a copy, because it is still needed for routing when this returns
    // true.
    if (!verify_for_send(message, callback))
        return;

    bool path_known = false;
    const auto matches = _match(message, path_known);
    if (!path_known) {
        // The message is copied here, not moved, because the error text reads its path in the same
        // statement. Without a callback there is nobody to tell, and the message is dropped.
        if (callback)
            _sent_request(nullptr, message, callback, options)
                ->complete_with_error(vyro::protocol::Result_Code_NO_SUCH_PATH, no_such_path(message));
        return;
    }
    if (matches.empty()) {
        _sent_request(nullptr, message, callback, options)
            ->complete_with_error(vyro::protocol::Result_Code_INVALID_ARG, no_handler(message));
        return;
    }
    // Each route's request holds the message; the last one takes it over
    // (a message may be tens of megabytes, and this may be an I/O thread).
    for (auto it = matches.begin(); it != matches.end(); ++it) {
        // With three matching routes the first two requests get copies and the third takes the
        // original; with one route nothing is copied. The message must not be read after the last
        // round.
        Message routed = std::next(it) != matches.end() ? Message(message) : std::move(message);
        _push(*it, _sent_request(*it, std::move(routed), callback, options), options.deferred_pause, run_here);
    }
}

// Hands back a future on every path, and failures are reported through it. Unlike a send, it
// passes no place for a claimed queue, so a handler is not run on the calling thread by way of
// run_claimed.
std::shared_ptr<future_result> router_impl::post_message(Message message)
{
    auto future = std::make_shared<future_result_impl>();
    if (!is_valid_message(message)) {
        VYRO_LOG_ERROR("router", "Trying to send invalid message! - not sending it.\n");
        future->set_failed_result(message, vyro::protocol::Result_Code_INVALID_ARG, "message invalid!");
        return future;
    }
    if (message.origin().empty())
        message.set_origin(m_origin);
    // The held or cancelled request is already attached to the future, so the future can be
    // returned as it is.
    if (!verify_for_post(message, future.get()))
        return future;

    bool path_known = false;
    const auto matches = _match(message, path_known);
    if (!path_known) {
        future->set_failed_result(message, vyro::protocol::Result_Code_NO_SUCH_PATH, no_such_path(message));
        return future;
    }
    if (matches.empty()) {
        future->set_failed_result(message, vyro::protocol::Result_Code_INVALID_ARG, no_handler(message));
        return future;
    }
    for (const auto& context : matches) {
        auto routed = std::make_shared<request_impl>(context, message, completion_callback_t());
        routed->attach_to_future_result(future);
        _push(context, routed);
    }
    return future;
}

// Routes a request that already exists, as process_startup_messages does for held-back posts. The
// same object must be used because its future is what the poster waits on. It skips the lifecycle
// gate, so the caller has to make sure the router is active.
void router_impl::send_request(std::shared_ptr<request> request)
{
    auto* impl = dynamic_cast<request_impl*>(request.get());
    VYRO_ASSERT(impl);
    const Message& message = request->message();
    bool path_known = false;
    const auto matches = _match(message, path_known);
    if (!path_known) {
        request->complete_with_error(vyro::protocol::Result_Code_NO_SUCH_PATH, no_such_path(message));
        return;
    }
    if (matches.empty()) {
        request->complete_with_error(vyro::protocol::Result_Code_INVALID_ARG, no_handler(message));
        return;
    }
    // A held-back post that fans out: the held request serves the first
    // route; every further route gets a request of its own attached to the
    // same future, as a post routed at once does. The future keeps the
    // first completion.
    const auto future = impl->attached_future();
    bool first = true;
    for (const auto& context : matches) {
        if (first) {
            // A held-back request was made without a route, so it gets its context here, before
            // the push makes it visible to the workers.
            impl->set_endpoint(context);
            _push(context, request);
            first = false;
            continue;
        }
        auto extra = std::make_shared<request_impl>(context, message, impl->callback());
        if (future)
            extra->attach_to_future_result(future);
        _push(context, extra);
    }
}

// The payload table has no lock of its own: register_handler and unregister_message_handler change
// it under the routing table's writer lock, so the reader lock here is enough. Returns null when
// the verb has no key or no template is registered; otherwise the caller owns the new, empty
// message.
google::protobuf::Message* router_impl::find_payload_template(V verb, const std::string& path)
{
    if (!payload_table::is_valid_key(verb, path))
        return nullptr;
    vyro::util::reader_lock_guard guard(m_routing_table);
    auto found = m_payload_table.find(payload_table::to_key(verb, path));
    if (found == m_payload_table.end())
        return nullptr;
    return found->second->New();
}

// The local core has no link, so it reports false and drops the callback below without calling it.
// Both are virtual for routers that do have one.
bool router_impl::is_connected() { return false; }
void router_impl::register_is_connected_callback(connection_callback_t) {}

std::atomic<int>& router_impl::failing_job_posts()
{
    static std::atomic<int> count{0};
    return count;
}

void router_impl::enqueue_processing_job(std::shared_ptr<message_queue> queue)
{
    if (!queue->started())
        return;
    // The second test settles races: if two threads both see a count of 1, the one whose fetch_sub
    // returns 1 throws and the other gets 0 and goes on.
    if (failing_job_posts().load() > 0 && failing_job_posts().fetch_sub(1) > 0)
        throw std::bad_alloc();
    // Held across the enqueue so that stop_workers cannot take the queue away halfway. Once it
    // has, m_job_queue is null and the job is silently not made.
    std::lock_guard<std::mutex> lock(m_job_queue_mutex);
    if (m_job_queue)
        m_job_queue->enqueue_job(std::make_shared<process_queue_job>(this, std::move(queue)));
}

// Runs from the watchdog's periodic callback, set up in the constructor. The reader lock keeps the
// list unchanged during the walk, so queues are created or removed only before or after it.
void router_impl::repost_owed_jobs() noexcept
{
    vyro::util::reader_lock_guard guard(m_message_queues);
    for (const auto& queue : m_message_queues)
        if (auto* impl = dynamic_cast<message_queue_impl*>(queue.get()))
            impl->repost_if_owed();
}

void router_impl::process_queue(std::shared_ptr<message_queue> queue)
{
    if (auto* impl = dynamic_cast<message_queue_impl*>(queue.get()))
        impl->process_next_request();
}

// The base class is initialised first, so the name is read before the queue pointer is moved into
// the member. A queue called "orders" gives the job name "process orders".
process_queue_job::process_queue_job(router_impl* router, std::shared_ptr<message_queue> queue)
    // Named for the log of a job that throws: a random GUID for every
    // request cost more than the rest of the hand-over.
    : vyro::kit::job("process " + queue->queue_name()), m_router(router), m_queue(std::move(queue))
{
}

process_queue_job::~process_queue_job() = default;

// The done flag is not consulted: a pass that has begun runs to its end, which is why joining the
// workers waits for running handlers. Exceptions stop here and are logged, so they do not reach
// the worker.
void process_queue_job::execute(const std::atomic<bool>&)
{
    try {
        m_router->process_queue(m_queue);
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR("global", "%s\n", e.what());
    } catch (...) {
        VYRO_LOG_ERROR("global", "%s\n", "Caught unknown exception!");
    }
}

}  // namespace vyro::router
