/*
 * Puts one front on two router implementations and offers free functions that send through a
 * process-wide instance. A router picks its implementation once, at construction, and its methods
 * then forward to it. The free senders funnel their short overloads into one full form per verb,
 * which builds an envelope and passes it to that shared instance. The send functions report
 * through an optional callback, the post functions through a future. A router constructed by hand
 * is separate from the shared one, so the free functions do not reach it.
 */
#include "vyro/router/router.hpp"

#include "remote_router_impl.hpp"
#include "router_impl.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/router/endpoint_proxy.hpp"
#include "vyro/util/uuid.hpp"

namespace vyro::router {

namespace {

using V = vyro::protocol::Message_Verb;

// Code that runs while a router is being constructed should talk to the implementation directly,
// as router_endpoint does for its queue, because the instance asked for here may be the one still
// being built.
router* the_router() { return vyro::util::singleton<router>::instance(); }

}  // namespace

router::router(const std::string& name) : router(name, config()) {}

router::router(const std::string& name, const config& configuration)
{
    // An empty name gets a random UUID, so two unnamed routers still have distinct origins, while
    // a given name is used as it stands and its uniqueness is up to the caller.
    const std::string origin = name.empty() ? vyro::util::uuid::generate_random_uuid_string() : name;
    // Both implementations sit behind the same pointer, so the forwarding methods need no branch
    // on the mode. The choice holds for the router's lifetime, and changing configuration.remote
    // afterwards has no effect.
    if (configuration.remote)
        m_impl = std::make_unique<remote_router_impl>(origin, configuration);
    else
        m_impl = std::make_unique<router_impl>(origin, configuration);
}

// The implementation goes first, before the router's other members. From here on m_impl is empty,
// so calls from other threads must have ended by now.
router::~router() { m_impl.reset(); }

std::string router::origin() const { return m_impl->origin(); }
void router::register_endpoint(std::shared_ptr<endpoint_base> endpoint)
{
    m_impl->register_endpoint(std::move(endpoint));
}
void router::perform_startup() { m_impl->perform_startup(); }
void router::perform_shutdown() { m_impl->perform_shutdown(); }
void router::perform_reset() { m_impl->perform_reset(); }
std::string router::get_state() { return m_impl->get_state(); }
bool router::is_connected() { return m_impl->is_connected(); }
std::string router::link_refusal() { return m_impl->link_refusal(); }

void router::register_is_connected_callback(connection_callback_t callback)
{
    m_impl->register_is_connected_callback(callback);
}

std::shared_ptr<message_queue> router::create_message_queue(const std::string& name)
{
    return m_impl->create_message_queue(name);
}

// The pointer travels by reference down to the implementation, which can therefore change the
// caller's own variable.
void router::destroy_message_queue(std::shared_ptr<message_queue>& queue) { m_impl->destroy_message_queue(queue); }

void router::send_message(vyro::protocol::Message message, completion_callback_t callback)
{
    m_impl->send_message(std::move(message), std::move(callback));
}

// The free senders below use the overload without options, so a caller who needs send_options must
// call this one on a router.
void router::send_message(vyro::protocol::Message message, completion_callback_t callback, const send_options& options)
{
    m_impl->send_message(std::move(message), std::move(callback), options);
}

std::shared_ptr<future_result> router::post_message(vyro::protocol::Message message)
{
    return m_impl->post_message(std::move(message));
}

google::protobuf::Message* router::find_payload_template(V verb, const std::string& path)
{
    return m_impl->find_payload_template(verb, path);
}

void router::start_watching(std::shared_ptr<request> request) { m_impl->start_watching(std::move(request)); }
void router::stop_watching(std::shared_ptr<request> request) { m_impl->stop_watching(std::move(request)); }

// --- free functions -------------------------------------------------------

vyro::protocol::Message make_envelope(V verb, const std::string& path, const google::protobuf::Message* payload)
{
    vyro::protocol::Message message;
    message.set_verb(verb);
    message.set_path(path);
    // Packing serializes the payload into the envelope, so the caller's object need only live
    // until this returns. A null pointer leaves the payload unset, whereas a pointer to an empty
    // message still yields a payload that carries its type.
    if (payload)
        message.mutable_payload()->PackFrom(*payload);
    return message;
}

// The empty callback means that the sender is not told the outcome.
void send_get(const std::string& path) { send_get(path, nullptr, completion_callback_t()); }
void send_get(const std::string& path, const completion_callback_t& callback) { send_get(path, nullptr, callback); }
void send_get(const std::string& path, const google::protobuf::Message* payload)
{
    send_get(path, payload, completion_callback_t());
}
void send_get(const std::string& path, const google::protobuf::Message* payload, const completion_callback_t& callback)
{
    the_router()->send_message(make_envelope(V::Message_Verb_GET, path, payload), callback);
}

// For example, send_set("/a") passes through the full form below with a null payload and an empty
// callback, and ends as an envelope with verb SET, path "/a" and no payload.
void send_set(const std::string& path) { send_set(path, nullptr, completion_callback_t()); }
void send_set(const std::string& path, const completion_callback_t& callback) { send_set(path, nullptr, callback); }
void send_set(const std::string& path, const google::protobuf::Message* payload)
{
    send_set(path, payload, completion_callback_t());
}
void send_set(const std::string& path, const google::protobuf::Message* payload, const completion_callback_t& callback)
{
    the_router()->send_message(make_envelope(V::Message_Verb_SET, path, payload), callback);
}

void send_remove(const std::string& path) { send_remove(path, nullptr, completion_callback_t()); }
void send_remove(const std::string& path, const completion_callback_t& callback)
{
    send_remove(path, nullptr, callback);
}
void send_remove(const std::string& path, const google::protobuf::Message* payload)
{
    send_remove(path, payload, completion_callback_t());
}
void send_remove(const std::string& path, const google::protobuf::Message* payload,
                 const completion_callback_t& callback)
{
    the_router()->send_message(make_envelope(V::Message_Verb_REMOVE, path, payload), callback);
}

// A request refers to its future only weakly, so whoever wants the answer should keep the returned
// pointer.
std::shared_ptr<future_result> post_get(const std::string& path) { return post_get(path, nullptr); }
std::shared_ptr<future_result> post_get(const std::string& path, const google::protobuf::Message* payload)
{
    return the_router()->post_message(make_envelope(V::Message_Verb_GET, path, payload));
}
std::shared_ptr<future_result> post_set(const std::string& path) { return post_set(path, nullptr); }
std::shared_ptr<future_result> post_set(const std::string& path, const google::protobuf::Message* payload)
{
    return the_router()->post_message(make_envelope(V::Message_Verb_SET, path, payload));
}
std::shared_ptr<future_result> post_remove(const std::string& path) { return post_remove(path, nullptr); }
std::shared_ptr<future_result> post_remove(const std::string& path, const google::protobuf::Message* payload)
{
    return the_router()->post_message(make_envelope(V::Message_Verb_REMOVE, path, payload));
}

// The empty callback leaves the sender without a report, and unlike the other verbs there is no
// variant that takes a callback or returns a future.
void send_broadcast(const std::string& path, const google::protobuf::Message* payload)
{
    the_router()->send_message(make_envelope(V::Message_Verb_BROADCAST, path, payload), completion_callback_t());
}

// Produces the same envelope as send_broadcast, with nothing in it to tell a receiver that this
// function was used.
void send_global_broadcast(const std::string& path, const google::protobuf::Message* payload)
{
    send_broadcast(path, payload);
}

void register_endpoint(std::shared_ptr<endpoint_base> endpoint)
{
    the_router()->register_endpoint(std::move(endpoint));
}

std::shared_ptr<message_queue> create_message_queue(const std::string& name)
{
    return the_router()->create_message_queue(name);
}

void destroy_message_queue(std::shared_ptr<message_queue>& queue) { the_router()->destroy_message_queue(queue); }

// Bypasses the shared router: the proxy's own factory gets both ports as given.
std::shared_ptr<endpoint_websocket_proxy> create_websocket_proxy(std::uint16_t first_port, std::uint16_t last_port)
{
    return endpoint_websocket_proxy::create(first_port, last_port);
}

}  // namespace vyro::router
