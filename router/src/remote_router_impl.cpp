/*
 * Joins this process's router to a main router over a websocket link. A message whose path has a
 * local route goes through router_impl; others become requests on the link queue, whose handler,
 * on_websocket_request, serializes and sends them. Incoming frames complete the pending request
 * with the same msg_id, prompt a hello, or are served by local routes, whose completion sends the
 * answer back. The link counts as up once a hello was handed over and the local routes were
 * announced. m_link_lock guards that state, while m_announce_mutex keeps announcing in step with
 * registering.
 */
#include "remote_router_impl.hpp"

#include <chrono>
#include <thread>
#include <tuple>

#include "future_result_impl.hpp"
#include "message_queue_impl.hpp"
#include "request_impl.hpp"
#include "vyro/router/endpoint_lifecycler.hpp"
#include "vyro/kit/assert.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/router/remote_routes.hpp"
#include "vyro/util/string_helper.hpp"

namespace vyro::router {

namespace {

using vyro::protocol::Message;
using V = vyro::protocol::Message_Verb;
using link_guard_t = vyro::kit::rw_lock_guard<vyro::kit::spin_rw_lock>;

// Shutdown uses this limit twice: once for all withdrawals together to be handed to the link, and
// once more for the client to send what it holds. The two waits together are thus given 4000 ms.
constexpr std::chrono::milliseconds withdrawal_timeout{2000};

// One entry of a queue or callback into the remote router: true while it
// lives; its destructor waits until every entry has left.
template <typename Liveness>
class entry {
public:
    explicit entry(Liveness& liveness) : m_liveness(liveness)
    {
        // The count goes up before the flag is read, while the destructor clears the flag before
        // it reads the count. Whichever comes first, either this entry sees false or the
        // destructor sees the entry and waits. Swapping the two lines would let a callback slip in
        // unseen.
        m_liveness.inside.fetch_add(1);
        m_lives = m_liveness.alive.load();
    }
    // Matches the constructor, which counts the entry even when the router no longer lives.
    ~entry() { m_liveness.inside.fetch_sub(1); }
    entry(const entry&) = delete;
    entry& operator=(const entry&) = delete;
    explicit operator bool() const { return m_lives; }

private:
    // Only a reference, so the object must outlive the entry. The lambdas see to that by capturing
    // m_alive by value, which keeps it there even after the router is destroyed.
    Liveness& m_liveness;
    bool m_lives = false;
};

// These verbs address one route of one router: their paths are announced with the origin, and an
// incoming one is served by the first match alone.
bool is_get_or_set(V verb) { return verb == V::Message_Verb_GET || verb == V::Message_Verb_SET; }

// Wraps a single route as the payload of a broadcast. `path` decides whether the main router is
// asked to register or to withdraw it; `route_path` must already be in its announced form.
Message routes_envelope(const std::string& path, V verb, const std::string& route_path,
                        const payload_template_t& payload)
{
    vyro::protocol::Routes routes;
    auto* route = routes.add_route();
    route->set_verb(verb);
    route->set_path(route_path);
    // Without a template the payload name stays unset, as it does for withdrawals.
    if (payload)
        route->set_payload(payload->GetDescriptor()->full_name());
    Message message;
    message.set_verb(V::Message_Verb_BROADCAST);
    message.set_path(path);
    message.mutable_payload()->PackFrom(routes);
    return message;
}

}  // namespace

// The two configured ports may come in either order: 9000 and 8000 still give the range 8000 to
// 9000.
remote_router_impl::remote_router_impl(const std::string& name, const config& configuration)
    : router_impl(name, configuration), m_service_id(configuration.service_id),
      m_first_port(std::min(configuration.remote_first_port, configuration.remote_last_port)),
      m_last_port(std::max(configuration.remote_first_port, configuration.remote_last_port))
{
}

// Must not run inside one of the guarded callbacks: that callback's own entry would keep the count
// above zero and the wait below would never end.
remote_router_impl::~remote_router_impl()
{
    m_alive->alive.store(false);
    // A completion callback that entered before may still run here.
    while (m_alive->inside.load() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::shared_ptr<vyro::util::websocket_client> client;
    {
        // Swapped out under the mutex but stopped after its release, so a thread in _client()
        // meanwhile gets null instead of waiting for the stop.
        std::lock_guard<std::mutex> lock(m_client_mutex);
        client.swap(m_websocket_client);
    }
    if (client)
        client->stop();
    // The handlers registered here reach this object's members.
    stop_workers();
}

std::shared_ptr<vyro::util::websocket_client> remote_router_impl::_client()
{
    // The returned copy keeps the client alive for the caller even if shutdown swaps the member
    // out meanwhile. It is null before startup and after shutdown, so callers have to check it.
    std::lock_guard<std::mutex> lock(m_client_mutex);
    return m_websocket_client;
}

// --- lifecycle --------------------------------------------------------------

void remote_router_impl::perform_startup()
{
    VYRO_ASSERT("idle" == get_state());
    m_websocket_request_queue = create_message_queue(m_queue_name);
    // Calls the base version, so this route is not announced itself. With the path in the routing
    // table, _has_local_route is true for route announcements, and they reach the link handler
    // through router_impl::send_message.
    router_impl::register_handler(
        m_websocket_request_queue, V::Message_Verb_BROADCAST, vyro::api::s_register_remote_route_handler,
        [this, alive = m_alive](std::shared_ptr<request> r) {
            // The queue may run this handler late, when the router is already going. The entry
            // then tests false and the handler returns without touching `this`.
            const entry inside(*alive);
            return inside ? on_websocket_request(std::move(r)) : request::status::completed;
        },
        nullptr);

    // These callbacks hold a plain `this` with no entry, so the client has to be stopped before
    // the router goes. perform_shutdown and the destructor both do that.
    auto client = std::make_shared<vyro::util::websocket_client>(
        nullptr, [this](const std::string& frame) { websocket_message_handler(frame); },
        [this] { websocket_close_handler(); }, [this] { websocket_fail_handler(); });
    client->set_port_range(m_first_port, m_last_port);
    client->set_subprotocol(m_sub_protocol, m_opcode);
    {
        // Published before start(): a frame may arrive at once, and the hello it prompts is sent
        // through _client(), which would otherwise still give null and fail the request.
        std::lock_guard<std::mutex> lock(m_client_mutex);
        m_websocket_client = client;
    }
    client->start();

    std::list<std::shared_ptr<endpoint_base>> endpoints;
    {
        // Copied so that the endpoints' own code runs below without this lock held.
        link_guard_t guard(m_endpoints_lock, false);
        endpoints = m_endpoints;
    }
    for (const auto& endpoint : endpoints) {
        VYRO_LOG_INFO("router", "calling register_routes() for %s\n", endpoint->endpoint_name().c_str());
        endpoint->register_routes();
    }
    {
        // State and phase change under the lock of the held startup messages, so nobody holding
        // that lock sees them change halfway through its work on the list.
        link_guard_t guard(m_startup_messages_lock, false);
        m_state.send_event("activate");
        m_phase.store(1);
    }
    auto lifecycler = endpoint_lifecycler::create_with_request(nullptr);
    for (const auto& endpoint : endpoints) {
        VYRO_LOG_INFO("router", "starting %s\n", endpoint->endpoint_name().c_str());
        lifecycler->start_endpoint(endpoint);
    }
    VYRO_LOG_INFO("router", "%s", "waiting for endpoints to finish starting...\n");
    // The held messages are sent after this wait, so the endpoints get to finish starting before
    // they are asked to handle anything that was held back.
    lifecycler->wait_for_endpoints();
    VYRO_LOG_INFO("router", "%s", "all endpoints have now started...\n");
    _process_startup_messages();
}

void remote_router_impl::_process_startup_messages()
{
    for (;;) {
        std::shared_ptr<request> held;
        {
            // One message is taken per round and the lock is released before it is sent, so
            // sending may itself take the lock. The oldest goes first, and one added meanwhile is
            // still picked up, as the loop ends only on an empty list.
            link_guard_t guard(m_startup_messages_lock, false);
            if (m_startup_messages.empty())
                return;
            held = m_startup_messages.front();
            m_startup_messages.pop_front();
        }
        auto* impl = dynamic_cast<request_impl*>(held.get());
        if (!impl)
            continue;
        // A future marks a message that was posted; without one it was sent and carries a callback
        // instead. Sent messages go through send_message again, which picks the local table or the
        // link. Posted ones with a local route are sent as they are, so the future their caller
        // holds is the one filled.
        const auto future = impl->attached_future();
        if (!future || _has_local_route(held->message().path())) {
            if (future)
                send_request(held);
            else
                send_message(held->message(), impl->callback());
            continue;
        }
        // A post for the main process: a request of the link queue now
        // fills the same future.
        auto queue = std::dynamic_pointer_cast<message_queue_impl>(m_websocket_request_queue);
        auto linked = std::make_shared<request_impl>(
            held->message(),
            [this, alive = m_alive](std::shared_ptr<request> r) {
                const entry inside(*alive);
                return inside ? on_websocket_request(std::move(r)) : request::status::completed;
            },
            completion_callback_t());
        // Attached before the push, because a worker may complete the request as soon as it is
        // queued. The completion callback stays empty: the result travels through the future.
        linked->attach_to_future_result(future);
        queue->push_request(linked);
    }
}

void remote_router_impl::perform_shutdown()
{
    bool connected = false;
    {
        // Read once and kept: the value also decides further down whether waiting for unsent
        // frames makes sense, even if the link drops in between.
        link_guard_t guard(m_link_lock, true);
        connected = m_connected;
    }
    if (connected) {
        std::list<std::shared_ptr<future_result>> withdrawals;
        // The paths go through _announced_path just as they did when registered, so that the main
        // router finds the same entries.
        for (const auto& [verb, path, payload] : _local_routes())
            withdrawals.push_back(post_message(routes_envelope(vyro::api::s_unregister_remote_route_handler, verb,
                                                               _announced_path(verb, path), nullptr)));
        // They go out on the link queue; the link stays up until they have.
        const auto deadline = std::chrono::steady_clock::now() + withdrawal_timeout;
        for (const auto& future : withdrawals) {
            // The deadline is shared by all withdrawals rather than given to each. If the first
            // takes 1500 ms, the rest have 500 ms between them, and once it has passed the
            // remaining ones are not waited for.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !future->wait_for(left))
                break;
        }
    }
    router_impl::perform_shutdown();

    std::shared_ptr<vyro::util::websocket_client> client;
    {
        std::lock_guard<std::mutex> lock(m_client_mutex);
        client.swap(m_websocket_client);
    }
    if (client) {
        // A withdrawal is a broadcast, and its future is filled once the client accepts the frame,
        // not once the frame has left. Stopping without this wait could drop frames still queued
        // in the client.
        if (connected)
            client->wait_until_sent(withdrawal_timeout);
        client->stop();
    }
    // With the client stopped no answer can come any more, so whoever still waits for one is
    // released with an error. Requests completed earlier, by a close of the link for instance, are
    // skipped.
    _complete_pending_as_unreachable();
}

// --- sending ------------------------------------------------------------------

bool remote_router_impl::_has_local_route(const std::string& path)
{
    // Looks at the path alone, not at verb or queue, so the link queue's own route counts as local
    // too.
    vyro::util::reader_lock_guard guard(m_routing_table);
    return m_routing_table.find(path) != m_routing_table.end();
}

void remote_router_impl::send_message(Message message, completion_callback_t callback, const send_options& options)
{
    if (_has_local_route(message.path())) {
        router_impl::send_message(std::move(message), std::move(callback), options);
        return;
    }
    const request_impl::sending_scope inside_send;
    if (!is_valid_message(message)) {
        VYRO_LOG_ERROR("router", "%s", "Trying to send invalid message! - not sending it.\n");
        return;
    }
    // The origin is how an answer is recognised later: websocket_message_handler takes a frame
    // carrying m_origin as the reply to something sent from here. on_websocket_request refuses a
    // message without one.
    if (message.origin().empty())
        message.set_origin(m_origin);
    if (!verify_for_send(message, callback))
        return;
    auto queue = std::dynamic_pointer_cast<message_queue_impl>(m_websocket_request_queue);
    auto created = std::make_shared<request_impl>(
        message,
        [this, alive = m_alive](std::shared_ptr<request> r) {
            const entry inside(*alive);
            return inside ? on_websocket_request(std::move(r)) : request::status::completed;
        },
        callback);
    if (options.callback_on_completing_thread)
        created->set_callback_on_completing_thread();
    // There is no link queue before startup has made one. The request fails at once instead of
    // waiting for a link.
    if (!queue) {
        created->complete_with_error(vyro::protocol::Result_Code_UNREACHABLE, "no link to the main router.");
        return;
    }
    // With a deferred_pause the flow-control pause is added there for the caller to honour; when
    // it is null, the calling thread sleeps it before the request is queued.
    queue->push_request(created, options.deferred_pause);
}

std::shared_ptr<future_result> remote_router_impl::post_message(Message message)
{
    if (_has_local_route(message.path()))
        return router_impl::post_message(std::move(message));
    auto future = std::make_shared<future_result_impl>();
    // Unlike send_message, every early exit here returns a future, so the caller can read the
    // failure from it.
    if (!is_valid_message(message)) {
        VYRO_LOG_ERROR("router", "%s", "Trying to send invalid message! - not sending it.\n");
        future->set_failed_result(message, vyro::protocol::Result_Code_INVALID_ARG, "message invalid!");
        return future;
    }
    if (message.origin().empty())
        message.set_origin(m_origin);
    if (!verify_for_post(message, future.get()))
        return future;
    auto queue = std::dynamic_pointer_cast<message_queue_impl>(m_websocket_request_queue);
    auto created = std::make_shared<request_impl>(
        message,
        [this, alive = m_alive](std::shared_ptr<request> r) {
            const entry inside(*alive);
            return inside ? on_websocket_request(std::move(r)) : request::status::completed;
        },
        completion_callback_t());
    // Has to come before both the error below and the push, or a result could arrive with no
    // future to fill.
    created->attach_to_future_result(future);
    if (!queue) {
        created->complete_with_error(vyro::protocol::Result_Code_UNREACHABLE, "no link to the main router.");
        return future;
    }
    // No deferred pause is passed, so a throttled link queue makes the posting thread sleep.
    queue->push_request(created);
    return future;
}

// --- routes -------------------------------------------------------------------

std::string remote_router_impl::_announced_path(V verb, const std::string& path) const
{
    return is_get_or_set(verb) ? vyro::util::string_helper::format_remote_route(path, m_origin) : path;
}

registration_token_t remote_router_impl::register_handler(std::shared_ptr<message_queue> queue, V verb,
                                                          const std::string& path, handler_t handler,
                                                          payload_template_t payload)
{
    // Held from the table entry to the connected check. websocket_open_handler holds the same
    // mutex from reading the table until it sets m_connected, so a new route is either in its list
    // or sees the link up and is announced here. Without it a route could fall between the two and
    // never be announced.
    std::lock_guard<std::mutex> announcing(m_announce_mutex);
    const auto token = router_impl::register_handler(std::move(queue), verb, path, std::move(handler), payload);
    // Before the hello the route goes out with all the others.
    if (token != invalid_registration_token && is_connected())
        register_remote_route(verb, path, payload);
    return token;
}

void remote_router_impl::register_remote_route(V verb, const std::string& path, const payload_template_t& payload)
{
    // Subscriptions are broadcast routes here (the routing table keeps them
    // so), and are withdrawn as such.
    if (verb == V::Message_Verb_SUBSCRIBE)
        verb = V::Message_Verb_BROADCAST;
    // Nobody waits for the outcome, hence the empty callback.
    send_message(
        routes_envelope(vyro::api::s_register_remote_route_handler, verb, _announced_path(verb, path), payload),
        completion_callback_t());
}

std::vector<std::tuple<V, std::string, payload_template_t>> remote_router_impl::_local_routes()
{
    // Returned as a copy so that callers send without holding the routing table: send_message
    // locks that table again in _has_local_route.
    std::vector<std::tuple<V, std::string, payload_template_t>> routes;
    vyro::util::reader_lock_guard guard(m_routing_table);
    for (const auto& [path, context] : m_routing_table) {
        // Routes on the link queue only forward to the main router, so announcing them as served
        // here would be wrong.
        if (context->m_message_queue == m_websocket_request_queue)
            continue;
        routes.emplace_back(context->m_verb, context->m_path, context->m_payload);
    }
    return routes;
}

// --- the link -----------------------------------------------------------------

request::status remote_router_impl::on_websocket_request(std::shared_ptr<request> request)
{
    const Message& message = request->message();
    // Serves both directions: requests going out from the link queue, and completed requests from
    // the main router whose answer goes back. Both need an origin and a uid to be matched at the
    // other end.
    if (message.origin().empty() || request->uid().empty())
        return request->complete_with_error(vyro::protocol::Result_Code_INVALID_ARG, "message without origin.");
    // Broadcasts of others are not sent over the link. This also covers a broadcast from the main
    // router that was served here: its completion arrives in this method, and no answer goes out.
    if (request->is_broadcast() && message.origin() != m_origin)
        return request->complete_with_error(vyro::protocol::Result_Code_CANCELLED, "");

    // Another thread may complete the request meanwhile (an answer, the
    // link's close, shutdown): the bytes are taken under its guard.
    std::string bytes;
    const auto* impl = dynamic_cast<const request_impl*>(request.get());
    auto client = _client();
    if (!impl || !impl->serialize_message(&bytes) || !client) {
        VYRO_LOG_ERROR("router", "%s", "Websocket lib returned error.\n");
        return request->complete_with_error(vyro::protocol::Result_Code_INVALID_ARG,
                                            "Websocket lib returned error state.");
    }
    // Known before it goes out: its answer, if the server sends one, may
    // come back at once.
    if (request->is_broadcast() && message.path() == vyro::api::s_remote_router_hello) {
        link_guard_t guard(m_link_lock, false);
        // A later hello overwrites this id, so the open step and the answers of an earlier one no
        // longer match and are ignored.
        m_hello_id = request->uid();
        m_hello_refused = false;
    }
    if (!client->send(bytes)) {
        VYRO_LOG_ERROR("router", "%s", "Websocket lib returned error.\n");
        return request->complete_with_error(vyro::protocol::Result_Code_INVALID_ARG,
                                            "Websocket lib returned error state.");
    }
    // True for an answer to the main router, which was complete before it got here, and for a
    // request whose reply came in right after the send. Neither has anything left to wait for.
    if (request->has_been_completed())
        return request::status::completed;
    // Nothing comes back for a broadcast of ours, the hello included (a
    // server may answer it, but need not).
    if (request->is_broadcast())
        return request->complete_with_success();
    // The request stays among the queue's pending ones while the queue moves on. It ends when a
    // frame with its msg_id arrives, or as UNREACHABLE when the link closes or the router shuts
    // down.
    return request->complete_later_process_next();
}

void remote_router_impl::websocket_message_handler(const std::string& frame)
{
    if (frame.empty())
        return;
    Message message;
    if (!message.ParseFromString(frame)) {
        // Only the first 256 bytes are logged, so a large broken frame cannot flood the log.
        VYRO_LOG_ERROR("router", "Failed to parse router message %s\n",
                       vyro::util::string_helper::to_hex_string(frame.substr(0, 256), false).c_str());
        return;
    }
    if (message.origin() == m_origin) {
        if (message.msg_id().empty() || !m_websocket_request_queue)
            return;
        // The hello was completed when it was sent, so it is no longer pending and the search
        // below would not find it.
        if (message.path() == vyro::api::s_remote_router_hello) {
            _on_hello_answer(message);
            return;
        }
        // The list is a copy, so completing a request, which may take it off the queue, does not
        // disturb the loop. An answer that matches nothing is ignored.
        for (const auto& pending : m_websocket_request_queue->get_pending_requests()) {
            if (pending->message().msg_id() != message.msg_id())
                continue;
            if (message.result().code() == vyro::protocol::Result_Code_INVALID) {
                VYRO_LOG_ERROR("router", "answer to %s carries no result code\n", pending->description().c_str());
                pending->complete_with_error(vyro::protocol::Result_Code_FAULTED, "answer without a result code.");
            } else {
                pending->complete_with_message(message);
            }
            return;
        }
        return;
    }
    // Prompts the hello, and is checked before the origin test because this frame may come without
    // one. The hello takes the link queue, completes as a success once the client accepts it, and
    // its callback then runs websocket_open_handler.
    if (message.verb() == V::Message_Verb_OPTIONS) {
        vyro::protocol::api::remote_router_connection hello;
        hello.set_uid(m_origin);
        hello.set_service_id(m_service_id);
        Message envelope;
        envelope.set_verb(V::Message_Verb_BROADCAST);
        envelope.set_path(vyro::api::s_remote_router_hello);
        envelope.mutable_payload()->PackFrom(hello);
        send_message(envelope, [this, alive = m_alive](std::shared_ptr<request> r) {
            if (const entry inside{*alive})
                websocket_open_handler(std::move(r));
        });
        return;
    }
    if (message.origin().empty()) {
        VYRO_LOG_ERROR("router", "dropping %s %s from the main router: it has no origin\n",
                       vyro::protocol::Message_Verb_Name(message.verb()).c_str(), message.path().c_str());
        return;
    }
    // A request's result is the answer its route gives: one that came with
    // a result would count as answered before any route saw it, and no
    // queue serves a request that has completed already.
    message.clear_result();
    _serve_remote_request(message);
}

void remote_router_impl::_serve_remote_request(const Message& message)
{
    std::string local_path = message.path();
    if (is_get_or_set(message.verb())) {
        // A path shorter than the origin compares unequal too, so it is dropped here and substr
        // stays in range. With origin "abc", "abc/x" becomes the local path "/x", while "abd/x" is
        // ignored without an answer.
        if (local_path.compare(0, m_origin.size(), m_origin) != 0)
            return;
        local_path = local_path.substr(m_origin.size());
    }
    std::list<std::shared_ptr<endpoint_context>> matches;
    {
        // Matches are collected first and pushed after the lock is released, so the table is not
        // held while requests are queued.
        vyro::util::reader_lock_guard guard(m_routing_table);
        auto range = m_routing_table.equal_range(local_path);
        for (auto it = range.first; it != range.second; ++it) {
            // Without the queue test, a message from the main router could be sent straight back
            // over the link.
            if (it->second->m_message_queue == m_websocket_request_queue || it->second->m_verb != message.verb())
                continue;
            matches.push_back(it->second);
            // A GET or SET must have a single answer, while a broadcast goes to every matching
            // route.
            if (is_get_or_set(message.verb()))
                break;
        }
    }
    // This is the link's thread: a throttled queue's pause holds the link's
    // reading instead of this thread.
    std::chrono::milliseconds pause{0};
    for (const auto& context : matches) {
        // The answer goes back from the thread that completes it: sending
        // only hands the frame to the link.
        auto served =
            std::make_shared<request_impl>(context, message, [this, alive = m_alive](std::shared_ptr<request> r) {
                if (const entry inside{*alive})
                    on_websocket_request(std::move(r));
            });
        served->set_callback_on_completing_thread();
        _push(context, served, &pause);
    }
    if (pause.count() > 0) {
        if (auto client = _client())
            client->hold_reading(pause);
    }
}

void remote_router_impl::websocket_open_handler(std::shared_ptr<request> hello)
{
    // Linked once the hello is handed to the link: a server need not
    // answer it. One that answers with a refusal ends the link again
    // (_on_hello_answer), also before this runs.
    if (!hello->is_success()) {
        VYRO_LOG_INFO("router", "the hello of \"%s\" did not go out: not linked\n", m_origin.c_str());
        return;
    }
    const std::string hello_id = hello->uid();
    // Both members are guarded by m_link_lock, so call this only with that lock held.
    const auto current = [&] { return m_hello_id == hello_id && !m_hello_refused; };
    {
        // A first check that spares announcing routes for a hello that was refused, replaced or
        // cut off. The lock is then dropped, because announcing sends messages, and the check has
        // to be repeated before the link is reported up.
        link_guard_t guard(m_link_lock, true);
        if (!current())
            return;
    }
    std::lock_guard<std::mutex> announcing(m_announce_mutex);
    for (const auto& [verb, path, payload] : _local_routes())
        register_remote_route(verb, path, payload);
    link_guard_t guard(m_link_lock, false);
    if (!current())
        return;
    m_refusal.clear();
    // Set after the routes were announced and while m_announce_mutex is still held, which is what
    // register_handler relies on.
    m_connected = true;
    if (m_is_connected_callback)
        m_is_connected_callback(true);
}

void remote_router_impl::_on_hello_answer(const Message& answer)
{
    const auto code = answer.result().code();
    // SUCCESS confirms what the hand-over already did; an answer without
    // a code says nothing.
    if (code >= 0)
        return;
    const std::string code_name = vyro::protocol::Result_Code_Name(code);
    const std::string& what = answer.result().what();
    {
        link_guard_t guard(m_link_lock, false);
        // An earlier hello's answer: the latest one's decides.
        if (answer.msg_id() != m_hello_id)
            return;
        // Stops an open step that has not finished yet; if it has, the lines below take the link
        // down again. Either order ends unlinked.
        m_hello_refused = true;
        m_refusal = code_name + ": " + what;
        m_connected = false;
        if (m_is_connected_callback)
            m_is_connected_callback(false);
    }
    // The log cuts the reason at 512 bytes, while link_refusal() gives it in full.
    VYRO_LOG_ERROR("router", "the main router did not accept the hello of \"%s\" (%s): %.512s\n", m_origin.c_str(),
                   code_name.c_str(), what.c_str());
}

void remote_router_impl::_complete_pending_as_unreachable()
{
    if (!m_websocket_request_queue)
        return;
    for (const auto& pending : m_websocket_request_queue->get_pending_requests()) {
        // Only requests that started here are waiting for the main router's answer.
        if (pending->message().origin() != m_origin || pending->has_been_completed())
            continue;
        VYRO_LOG_INFO("router", "UNREACHABLE: %s\n", pending->description().c_str());
        pending->complete_with_error(vyro::protocol::Result_Code_UNREACHABLE, "");
    }
}

void remote_router_impl::websocket_close_handler()
{
    // The state goes down first, so a callback run by the completions below already finds
    // is_connected() false.
    _link_down();
    _complete_pending_as_unreachable();
}

// Changes the link state alone; unlike a close, it leaves pending requests as they are.
void remote_router_impl::websocket_fail_handler() { _link_down(); }

void remote_router_impl::_link_down()
{
    // The refusal text is left in place, so link_refusal() can still tell why after the link has
    // gone. The next successful open clears it.
    link_guard_t guard(m_link_lock, false);
    // An open step of the link that went down must not report it up.
    m_hello_id.clear();
    m_connected = false;
    if (m_is_connected_callback)
        m_is_connected_callback(false);
}

bool remote_router_impl::is_connected()
{
    // A snapshot: the link may change as soon as the lock is released.
    link_guard_t guard(m_link_lock, true);
    return m_connected;
}

std::string remote_router_impl::link_refusal()
{
    link_guard_t guard(m_link_lock, true);
    return m_refusal;
}

void remote_router_impl::register_is_connected_callback(connection_callback_t callback)
{
    // Replaces any earlier callback and does not report the present state. The callback runs with
    // m_link_lock held, which keeps its reports in the order of the changes, so it must not call
    // anything that takes that lock again, such as is_connected() or link_refusal().
    link_guard_t guard(m_link_lock, false);
    m_is_connected_callback = std::move(callback);
}

}  // namespace vyro::router
