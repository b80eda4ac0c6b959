/*
 * Stands in for endpoints that live at the far end of a websocket. It harvests the routes an
 * endpoint object would register, registers them as its own, and forwards each request that
 * arrives under a fresh message id; the answer with that id completes the request. Nothing is
 * forwarded until the remote has sent its OPTIONS message for "/"; until then requests are held,
 * each with a deadline. The held list, the pending map, the remote origin and the clear-to-send
 * flag are shared by queue, link and timer callbacks, which take this object's writer lock.
 */
#include "vyro/router/endpoint_proxy.hpp"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#include "message_queue_impl.hpp"
#include "request_impl.hpp"
#include "vyro/kit/assert.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/router/router.hpp"
#include "vyro/util/protobuf_json_printer.hpp"
#include "vyro/util/string_helper.hpp"
#include "vyro/util/websocket_client.hpp"

namespace vyro::router {

namespace {

using vyro::protocol::Message;
using V = vyro::protocol::Message_Verb;

// Records the registrations of an endpoint object for its proxy.
class harvesting_queue : public message_queue_impl {
public:
    // The null router means the base class has nobody to register or unregister with, so
    // destroying this queue touches no real route.
    explicit harvesting_queue(endpoint_websocket_proxy* proxy)
        : message_queue_impl(nullptr, "harvesting_queue"), m_proxy(proxy)
    {
    }
    ~harvesting_queue() override = default;

    // The handler is dropped, since requests will be answered by the remote and not by the
    // harvested object. The token is the same for every call and only tells the caller that it is
    // not invalid.
    registration_token_t register_handler(V verb, const std::string& path, handler_t,
                                          payload_template_t payload) override
    {
        m_proxy->harvest_registration(verb, path, std::move(payload));
        return 1;
    }

private:
    endpoint_websocket_proxy* m_proxy;
};

// Decides which registrations are worth proxying. An empty path or a verb outside these six, such
// as OPTIONS, is refused, and harvest_registration then ignores it without an error.
bool is_valid_key(V verb, const std::string& path)
{
    return !path.empty() && (verb == V::Message_Verb_GET || verb == V::Message_Verb_SET ||
                             verb == V::Message_Verb_REMOVE || verb == V::Message_Verb_BROADCAST ||
                             verb == V::Message_Verb_SUBSCRIBE || verb == V::Message_Verb_UNSUBSCRIBE);
}

// For a log line: our own printer, which survives a failed allocation (the
// library's may end the process there); what it cannot write, or memory
// running out, leaves the line without the message.
std::string as_json(const Message& message) noexcept
{
    try {
        std::string text;
        if (vyro::util::protobuf::print_json(message, {true, true}, text).empty())
            return text;
    } catch (const std::bad_alloc&) {
    }
    return {};
}

using guard_t = vyro::util::writer_lock_guard;

}  // namespace

endpoint_proxy::endpoint_proxy() : endpoint_base("endpoint_proxy", nullptr) {}
endpoint_proxy::~endpoint_proxy() = default;

// The proxy has to be owned by a shared pointer: on_register takes weak_from_this, and without an
// owner that pointer would be empty and every handler would answer UNREACHABLE.
std::shared_ptr<endpoint_websocket_proxy> endpoint_websocket_proxy::create(std::uint16_t first_port,
                                                                           std::uint16_t last_port,
                                                                           std::chrono::milliseconds hold_time)
{
    return std::make_shared<endpoint_websocket_proxy>(first_port, last_port, hold_time);
}

endpoint_websocket_proxy::endpoint_websocket_proxy(std::uint16_t first_port, std::uint16_t last_port,
                                                   std::chrono::milliseconds hold_time)
    : m_hold_time(hold_time), m_hold_timer(*this)
{
    m_websocket_client = std::make_unique<vyro::util::websocket_client>(
        [this] { on_open(); }, [this](const std::string& payload) { on_message(payload); }, [this] { on_close(); },
        [this] { on_fail(); });
    // Ports and subprotocol are set here because on_start does no more than start the client.
    // Binary frames match on_message, which parses each payload as a serialized protobuf message.
    m_websocket_client->set_port_range(first_port, last_port);
    m_websocket_client->set_subprotocol(vyro::util::websocket_client::sub_protocol::protobuf,
                                        websocketpp::frame::opcode::binary);
}

endpoint_websocket_proxy::~endpoint_websocket_proxy()
{
    // The link's callbacks reach this object: end them before anything goes.
    m_websocket_client->stop();
    m_hold_timer.stop();
}

void endpoint_websocket_proxy::proxy_endpoint(std::unique_ptr<endpoint_base> endpoint)
{
    if (!endpoint)
        return;
    // The harvesting queue must be in place before on_register runs, or the registrations would
    // not reach it. The endpoint is destroyed on return; its routes stay behind in
    // m_harvested_routes. Call this before the proxy's own on_register, which registers just the
    // routes harvested by then.
    endpoint->set_message_queue(std::make_shared<harvesting_queue>(this));
    endpoint->on_register();
}

void endpoint_websocket_proxy::harvest_registration(V verb, const std::string& path, payload_template_t payload)
{
    if (!is_valid_key(verb, path))
        return;
    m_harvested_routes.emplace(std::make_pair(verb, path), std::move(payload));
}

void endpoint_websocket_proxy::on_register()
{
    // The handlers hold a weak pointer, so that a registered route does not keep the proxy alive.
    std::weak_ptr<endpoint_base> weak = weak_from_this();
    for (const auto& [key, payload] : m_harvested_routes) {
        if (key.first == V::Message_Verb_BROADCAST) {
            // A broadcast route is registered with its payload but no handler: there is nothing to
            // ask the remote. on_open subscribes to these paths instead.
            register_handler_for(key.first, key.second, nullptr, payload);
            continue;
        }
        register_handler_for(
            key.first, key.second,
            [weak](std::shared_ptr<request> r) {
                auto self = std::static_pointer_cast<endpoint_websocket_proxy>(weak.lock());
                if (!self)
                    return r->complete_with_error(vyro::protocol::Result_Code_UNREACHABLE, "");
                return self->proxying_handler(std::move(r));
            },
            payload);
    }
}

request::status endpoint_websocket_proxy::on_start(std::shared_ptr<request> request)
{
    // Success means that the client was told to start, not that the link is up. Requests that
    // arrive before the remote's OPTIONS message are held by proxying_handler.
    m_websocket_client->start();
    return request->complete_with_success();
}

request::status endpoint_websocket_proxy::on_stop(std::shared_ptr<request> request)
{
    m_websocket_client->stop();
    // Called directly, so that pending requests end whether or not the client reports the close
    // itself. A second run does no harm: it finds the pending map empty.
    on_close();
    return request->complete_with_success();
}

// --- forwarding ---------------------------------------------------------------

request::status endpoint_websocket_proxy::proxying_handler(std::shared_ptr<request> request)
{
    guard_t guard(*this);
    // Breaks a loop: on_message gives remote broadcasts to the router with their origin kept, and
    // the router may bring them back here. With a remote origin of "A", a broadcast from "A" is
    // completed and not sent. The check for empty matters before the remote has named itself, when
    // a broadcast without an origin would match.
    if (request->is_broadcast() && request->message().origin() == m_remote_origin && !m_remote_origin.empty()) {
        VYRO_LOG_INFO("router", "Stopping broadcast for %s\n", request->description().c_str());
        return request->complete_with_success();
    }
    if (!_send_request_to_remote(request)) {
        VYRO_LOG_INFO("router", "Queueing up message (proxy not connected yet): %s\n", request->description().c_str());
        _hold_request_with_timeout(request);
    }
    // The request stays open, but the queue may take its next one, so a slow remote does not hold
    // up the requests behind it.
    return request->complete_later_process_next();
}

// Returns false, with nothing recorded, when the link is not cleared or the send fails; the caller
// then holds the request. Callers must hold the writer lock.
bool endpoint_websocket_proxy::_send_request_to_remote(const std::shared_ptr<request>& request)
{
    if (!m_clear_to_send)
        return false;
    // The asker's own msg_id is replaced in the copy alone, so equal ids from different askers
    // cannot clash. With the counter at 7 the copy goes out as "8", and the answer carrying "8"
    // finds the request under 8. A failed send merely leaves a gap.
    const std::uint64_t id = ++m_last_msg_id;
    // Copied under the request's guard: its completion may be under way.
    const auto* impl = dynamic_cast<const request_impl*>(request.get());
    Message copy = impl ? impl->message_copy() : request->message();
    copy.set_msg_id(std::to_string(id));
    if (!m_websocket_client->send(copy))
        return false;
    VYRO_LOG_INFO("router", "Forwarded via proxy: %s %s\n%s\n", vyro::protocol::Message_Verb_Name(copy.verb()).c_str(),
                  copy.path().c_str(), as_json(copy).c_str());
    // Recording after the send is in time: on_message needs the lock the caller holds before it
    // can look the id up.
    m_pending_requests.emplace(id, request);
    return true;
}

void endpoint_websocket_proxy::_hold_request_with_timeout(const std::shared_ptr<request>& request)
{
    m_held_requests.emplace_back(clock_t::now() + m_hold_time, request);
    _setup_alarm();
}

void endpoint_websocket_proxy::_setup_alarm()
{
    // The timer follows the oldest held request, and holding another does not put that one off.
    // With a hold time of 500 ms and requests held at 0 and 200 ms, it fires at 500, returns the
    // first and is armed again for the remaining 200. A deadline already past gives a wait of
    // zero.
    m_hold_timer.stop();
    if (m_held_requests.empty())
        return;
    const auto left = m_held_requests.front().first - clock_t::now();
    m_hold_timer.start(std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(left)), false);
}

void endpoint_websocket_proxy::alarm(vyro::kit::timer&)
{
    VYRO_LOG_INFO("router", "%s", "ProxyTimer: returning unsent messages as UNREACHABLE...\n");
    guard_t guard(*this);
    const auto now = clock_t::now();
    // Requests are appended with the current time plus the same hold time, so the front has the
    // earliest deadline and the loop can end at the first one not yet due.
    while (!m_held_requests.empty() && m_held_requests.front().first <= now) {
        auto held = m_held_requests.front().second;
        m_held_requests.pop_front();
        VYRO_LOG_ERROR("router", "UNREACHABLE: %s\n", held->description().c_str());
        held->complete_with_error(vyro::protocol::Result_Code_UNREACHABLE, "");
    }
    // The kit's timer may be re-armed from its own alarm.
    _setup_alarm();
}

// --- the link -----------------------------------------------------------------

void endpoint_websocket_proxy::on_open()
{
    VYRO_LOG_INFO("router", "%s", "endpoint_websocket_proxy::on_open()\n");
    guard_t guard(*this);
    // Sent directly, without waiting for m_clear_to_send, and again each time the link opens.
    for (const auto& [key, payload] : m_harvested_routes) {
        if (key.first != V::Message_Verb_BROADCAST)
            continue;
        Message subscribe;
        subscribe.set_verb(V::Message_Verb_SUBSCRIBE);
        subscribe.set_path(key.second);
        if (m_websocket_client->send(subscribe))
            VYRO_LOG_INFO("router", "Subscribed to broadcasts for %s\n", key.second.c_str());
    }
}

void endpoint_websocket_proxy::on_message(const std::string& payload)
{
    if (payload.empty()) {
        VYRO_LOG_ERROR("router", "%s", "The response is empty!\n");
        return;
    }
    Message message;
    if (!message.ParseFromString(payload)) {
        VYRO_LOG_ERROR("router", "Failed to deserialize '%s'!\n",
                       vyro::util::string_helper::to_hex_string(payload.substr(0, 256), false).c_str());
        return;
    }
    VYRO_LOG_INFO("router", "proxy received %s %s\n", vyro::protocol::Message_Verb_Name(message.verb()).c_str(),
                  message.path().c_str());
    VYRO_LOG_INFO("router", "  Full Message: %s\n", as_json(message).c_str());

    if (message.verb() == V::Message_Verb_BROADCAST) {
        // Without an origin, proxying_handler could not recognize the broadcast as the remote's
        // and might send it back.
        if (message.origin().empty()) {
            VYRO_LOG_ERROR("router", "dropping broadcast %s without origin\n", message.path().c_str());
            return;
        }
        Message copy = message;
        copy.clear_result();
        // Done before the guard below is taken, so the router is not called with the proxy's lock
        // held.
        if (auto* the_router = vyro::util::singleton<router>::instance())
            the_router->send_message(copy, completion_callback_t());
        return;
    }

    guard_t guard(*this);
    if (message.verb() == V::Message_Verb_OPTIONS && message.path() == "/") {
        VYRO_LOG_INFO("router", "Received OOB message from remote site. Remote Origin: %s\n", message.origin().c_str());
        m_remote_origin = message.origin();
        VYRO_LOG_INFO("router", "%s", "We are now clear to send messages...\n");
        m_clear_to_send = true;
        m_hold_timer.stop();
        // Moved out first because the loop may put requests back into m_held_requests. One put
        // back gets a full new hold time, and the timer stopped above is armed again for it.
        auto held = std::move(m_held_requests);
        m_held_requests.clear();
        for (const auto& [deadline, request] : held) {
            VYRO_LOG_INFO("router", " Sending queued up message: %s\n", request->description().c_str());
            if (!_send_request_to_remote(request)) {
                VYRO_LOG_ERROR("router", " Could not send messages %s, holding it back...\n",
                               request->description().c_str());
                _hold_request_with_timeout(request);
            }
        }
        VYRO_LOG_INFO("router", "%s", "Done with remote initialization.\n");
        return;
    }
    if (message.msg_id().empty()) {
        VYRO_LOG_ERROR("router", "%s", "The message has no msg_id field!\n");
        return;
    }
    // strtoull reports overflow only through errno, which it does not reset on success. The minus
    // sign is checked apart because strtoull accepts it and wraps: "-1" would become the largest
    // value.
    errno = 0;
    char* end = nullptr;
    const unsigned long long id = std::strtoull(message.msg_id().c_str(), &end, 10);
    if (end == message.msg_id().c_str() || errno == ERANGE || message.msg_id()[0] == '-') {
        VYRO_LOG_ERROR("router", "The message id '%s' is not a number!\n", message.msg_id().c_str());
        return;
    }
    auto found = m_pending_requests.find(id);
    if (found == m_pending_requests.end()) {
        VYRO_LOG_ERROR("router", "Received message with id %lld, but there's no request pending for it!\n",
                       static_cast<long long>(id));
        return;
    }
    auto pending = found->second;
    // Removed before completion, so a second answer with the same id finds nothing and is only
    // logged.
    m_pending_requests.erase(found);
    if (message.result().code() == vyro::protocol::Result_Code_INVALID)
        pending->complete_with_error(vyro::protocol::Result_Code_FAULTED, "answer without a result code.");
    else
        pending->complete_with_message(message);
}

void endpoint_websocket_proxy::on_close()
{
    VYRO_LOG_INFO("router", "%s", "endpoint_websocket_proxy::on_close()\n");
    guard_t guard(*this);
    VYRO_LOG_INFO("router", "%s", "No more messages are allowed to be sent over...\n");
    // Cleared under the lock, so later requests are held until the remote sends its OPTIONS
    // message again. Pending ones end here because their answers were due on the closed link; held
    // ones were never sent and keep their deadlines.
    m_clear_to_send = false;
    for (const auto& [id, pending] : m_pending_requests) {
        VYRO_LOG_INFO("router", "UNREACHABLE: %s\n", pending->description().c_str());
        pending->complete_with_error(vyro::protocol::Result_Code_UNREACHABLE, "");
    }
    m_pending_requests.clear();
}

// Only logs. Requests held meanwhile are returned as UNREACHABLE by the timer when their time is
// up.
void endpoint_websocket_proxy::on_fail()
{
    VYRO_LOG_ERROR("router", "%s", "endpoint_websocket_proxy::on_fail(): It seems we failed to connect to remote...\n");
}

}  // namespace vyro::router
