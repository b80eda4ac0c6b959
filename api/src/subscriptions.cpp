#include "vyro/api/subscriptions.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "vyro/kit/logger.hpp"
#include "vyro/router/router.hpp"

namespace vyro::api {

using V = vyro::protocol::Message_Verb;
using vyro::router::request;

namespace {

vyro::router::payload_template_t template_named(const std::string& name)
{
    if (name.empty())
        return nullptr;
    const auto* descriptor = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    if (!descriptor)
        return nullptr;
    const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
    if (!prototype)
        return nullptr;
    return vyro::router::payload_template_t(prototype->New());
}

}  // namespace

subscriptions::subscriptions() : subscriptions(vyro::router::create_message_queue("api_subscriptions")) {}

subscriptions::subscriptions(std::shared_ptr<vyro::router::message_queue> queue) : m_message_queue(std::move(queue))
{
    if (m_message_queue)
        m_message_queue->start(vyro::router::message_queue::unthrottled);
}

subscriptions::~subscriptions()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_message_queue)
        return;
    try {
        vyro::router::destroy_message_queue(m_message_queue);
    } catch (const std::exception& e) {
        // A router that already shut down has withdrawn the routes itself.
        VYRO_LOG_WARNING("api", "subscriptions: destroying the queue failed: %s\n", e.what());
    }
}

subscriptions::table_t* subscriptions::_get_subscriptions(V verb)
{
    switch (verb) {
    case V::Message_Verb_GET:
        return &m_gets;
    case V::Message_Verb_SET:
        return &m_sets;
    case V::Message_Verb_BROADCAST:
    case V::Message_Verb_SUBSCRIBE:
    case V::Message_Verb_UNSUBSCRIBE:
        return &m_broadcasts;
    default:
        return nullptr;
    }
}

bool subscriptions::subscribe(V verb, const std::string& path, const std::string& payload_type, connection_t connection,
                              callback_t callback)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return _subscribe(_get_subscriptions(verb), verb, path, payload_type, std::move(connection), std::move(callback));
}

bool subscriptions::subscribe(V verb, const std::string& path, connection_t connection, callback_t callback)
{
    return subscribe(verb, path, std::string(), std::move(connection), std::move(callback));
}

bool subscriptions::unsubscribe(V verb, const std::string& path, connection_t connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return _unsubscribe(_get_subscriptions(verb), path, std::move(connection)) != 0;
}

std::uint64_t subscriptions::unsubscribe(connection_t connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return _unsubscribe(&m_broadcasts, std::string(), connection) + _unsubscribe(&m_gets, std::string(), connection) +
           _unsubscribe(&m_sets, std::string(), connection);
}

bool subscriptions::_subscribe(table_t* table, V verb, const std::string& path, const std::string& payload_type,
                               connection_t connection, callback_t callback)
{
    if (!table || !m_message_queue || !callback)
        return false;
    const bool broadcast = verb == V::Message_Verb_SUBSCRIBE || verb == V::Message_Verb_BROADCAST;
    if (broadcast) {
        auto found = table->find(path);
        if (found != table->end()) {
            found->second.m_routes.emplace_back(std::move(connection), std::move(callback));
            return true;
        }
    }

    // The handler holds the registry weakly once it is shared; a registry not
    // owned by a shared pointer relies on its destructor, which destroys the
    // queue (and so every registration) before the registry goes.
    vyro::router::handler_t handler;
    std::weak_ptr<subscriptions> weak = weak_from_this();
    if (weak.expired()) {
        handler = [this](std::shared_ptr<request> routed) { return on_router_event(std::move(routed)); };
    } else {
        handler = [weak](std::shared_ptr<request> routed) {
            auto locked = weak.lock();
            if (!locked)
                return routed->complete_with_error(vyro::protocol::Result_Code_UNREACHABLE, "");
            return locked->on_router_event(std::move(routed));
        };
    }
    const auto token = m_message_queue->register_handler(verb, path, handler, template_named(payload_type));
    if (token == vyro::router::invalid_registration_token)
        return false;
    auto inserted = table->emplace(path, route_subscription());
    if (inserted.second) {
        inserted.first->second.m_token = token;
        inserted.first->second.m_routes.emplace_back(std::move(connection), std::move(callback));
    }
    return true;
}

std::uint64_t subscriptions::_clean(table_t& table, table_t::iterator entry, const std::shared_ptr<void>& target)
{
    auto& routes = entry->second.m_routes;
    std::uint64_t removed = 0;
    for (auto it = routes.begin(); it != routes.end();) {
        if (it->m_connection.lock() == target) {
            it = routes.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    if (routes.empty()) {
        try {
            m_message_queue->unregister_endpoint(entry->second.m_token);
        } catch (const std::exception& e) {
            // The router withdrew the route already (it shut down).
            VYRO_LOG_DEBUG("api", "subscriptions: withdrawing %s: %s\n", entry->first.c_str(), e.what());
        }
        table.erase(entry);
    }
    return removed;
}

std::uint64_t subscriptions::_unsubscribe(table_t* table, const std::string& path, connection_t connection)
{
    if (!table || table->empty())
        return 0;
    const auto target = connection.lock();
    if (!path.empty()) {
        auto found = table->find(path);
        return found == table->end() ? 0 : _clean(*table, found, target);
    }
    std::uint64_t removed = 0;
    for (auto it = table->begin(); it != table->end();) {
        auto next = std::next(it);
        removed += _clean(*table, it, target);
        it = next;
    }
    return removed;
}

request::status subscriptions::on_router_event(std::shared_ptr<request> routed)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto* table = _get_subscriptions(routed->message().verb());
    if (!table)
        return routed->complete_with_error(vyro::protocol::Result_Code_INVALID_VERB, "");
    auto found = table->find(routed->message().path());
    if (found == table->end())
        return routed->complete_with_error(vyro::protocol::Result_Code_NOT_FOUND, "");

    // A copy: a callback may not call the registry, but the entry's vector
    // must not be the one we walk should that rule ever be broken.
    const auto routes = found->second.m_routes;
    bool failed = false;
    for (const auto& route : routes) {
        try {
            route.m_callback(routed);
        } catch (const std::exception& e) {
            VYRO_LOG_WARNING("api", "subscriptions: a subscriber of %s failed: %s\n", routed->path().c_str(), e.what());
            failed = true;
        }
    }
    if (failed)
        return routed->complete_with_error(vyro::protocol::Result_Code_EXCEPTION, "");
    if (routed->is_broadcast())
        return routed->complete_with_success();
    return routed->complete_later_process_next();
}

}  // namespace vyro::api
