/*
 * Keeps which connection serves or listens to which path, in separate tables for GET, SET and
 * broadcasts, and passes the router's requests to those connections' callbacks. A path is
 * registered with the router at its first entry and withdrawn with its last. Each subscriber
 * record points back at its own entries, so a connection is withdrawn without searching the
 * tables. One mutex guards tables, records and counts; callbacks run after it is released. close
 * marks a connection so that deliveries skip it, and unsubscribe removes its entries.
 */
#include "vyro/api/subscriptions.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <iterator>

#include "fanout_scope.hpp"
#include "log_budget.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/router/router.hpp"

namespace vyro::api {

using V = vyro::protocol::Message_Verb;
using vyro::router::request;

namespace {

// Entries withdrawn per hold of the mutex while a connection's subscriptions
// go: the server keeps subscribing and delivering in between.
constexpr std::size_t withdrawal_batch = 256;

// Looks among the message types compiled into the program. An unknown name gives null just as an
// empty one does, and _subscribe then registers the path without a template.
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

// True once close has marked the record, even while its handle lives; an expired handle counts
// too, so a connection dropped without close also gives up its GET and SET paths.
bool gone(const subscriptions::subscriber& owner) { return owner.m_closed || owner.m_connection.expired(); }

}  // namespace

subscriptions::subscriptions()
    : subscriptions(vyro::router::create_message_queue("api_subscriptions"),
                    vyro::router::create_message_queue("api_broadcasts"))
{
}

// One queue in both roles: the constructor below and the destructor compare the two pointers, so
// it is started once and destroyed once.
subscriptions::subscriptions(std::shared_ptr<vyro::router::message_queue> queue) : subscriptions(queue, queue) {}

subscriptions::subscriptions(std::shared_ptr<vyro::router::message_queue> queue,
                             std::shared_ptr<vyro::router::message_queue> broadcast_queue)
    : m_message_queue(std::move(queue)), m_broadcast_queue(std::move(broadcast_queue))
{
    if (m_message_queue) {
        m_message_queue->start(vyro::router::message_queue::unthrottled);
        // Its GET and SET handlers hand a request to the one connection
        // that serves the path and return.
        m_message_queue->set_quick(true);
    }
    // A broadcast goes to every subscriber of its path, as many as other
    // clients made: never on a sender's I/O thread.
    if (m_broadcast_queue && m_broadcast_queue != m_message_queue)
        m_broadcast_queue->start(vyro::router::message_queue::unthrottled);
}

subscriptions::~subscriptions()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto* queue : {&m_broadcast_queue, &m_message_queue}) {
        if (!*queue || (queue == &m_broadcast_queue && m_broadcast_queue == m_message_queue))
            continue;
        // A try for each queue, so that a failure with the first does not keep the second from
        // being destroyed.
        try {
            vyro::router::destroy_message_queue(*queue);
        } catch (const std::exception& e) {
            // A router that already shut down has withdrawn the routes itself.
            VYRO_LOG_WARNING("api", "subscriptions: destroying a queue failed: %s\n", e.what());
        }
    }
}

// Zero means no limit. Lowering a limit withdraws nothing: a connection with 10 subscriptions
// keeps them under a new limit of 4, but gets no further one until it holds fewer than 4.
void subscriptions::set_limits(std::size_t max_routes, std::size_t max_subscriptions)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_max_routes = max_routes;
    m_max_subscriptions = max_subscriptions;
}

// SUBSCRIBE, UNSUBSCRIBE and BROADCAST share a table, so an UNSUBSCRIBE finds what a SUBSCRIBE
// added and a broadcast finds its listeners. Other verbs give null, which callers must test for.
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

const std::shared_ptr<vyro::router::message_queue>& subscriptions::_queue_for(const table_t* table) const
{
    return table == &m_broadcasts ? m_broadcast_queue : m_message_queue;
}

// Position of a table in a record's m_paths. The withdrawal of a whole connection spells out the
// same numbers by hand, so both places must change together.
int subscriptions::_table_index(const table_t* table) const
{
    return table == &m_broadcasts ? 0 : table == &m_gets ? 1 : 2;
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

// Enters a route that is already in its table into its subscriber's index and counts. m_cost and
// m_subscription must be final by now, since withdrawal subtracts by the same values.
void subscriptions::_note(route_list::iterator route, const subscriber_ptr& owner, int table, const std::string& path)
{
    route->m_subscriber = owner;
    owner->m_paths[table][path].push_back(route);
    owner->m_bytes += route->m_cost;
    if (route->m_subscription)
        ++owner->m_subscriptions;
    else
        ++owner->m_routes;
}

// Reverses _note but leaves the route in its table; the caller removes it afterwards, as the
// iterator is still read here.
void subscriptions::_unnote(route_list::iterator route, int table, const std::string& path)
{
    const auto& owner = route->m_subscriber;
    if (!owner)
        return;
    auto& paths = owner->m_paths[table];
    auto found = paths.find(path);
    if (found != paths.end()) {
        auto& entries = found->second;
        entries.erase(std::remove(entries.begin(), entries.end(), route), entries.end());
        if (entries.empty())
            paths.erase(found);
    }
    owner->m_bytes -= route->m_cost;
    if (route->m_subscription)
        --owner->m_subscriptions;
    else
        --owner->m_routes;
}

// A live connection keeps its record even when it holds nothing; a gone one loses it with its last
// entry.
void subscriptions::_forget_if_empty(const subscriber_ptr& owner)
{
    if (owner->m_subscriptions != 0 || owner->m_routes != 0 || !gone(*owner))
        return;
    auto found = m_subscribers.find(owner->m_connection);
    if (found != m_subscribers.end() && found->second == owner)
        m_subscribers.erase(found);
}

// Adds one entry; the caller holds m_mutex. Broadcast entries pile up on a path, repeated ones
// from one connection included, while a GET or SET path has one holder. False covers bad
// arguments, a closed connection, a limit reached, a path taken and a registration the router
// turned down.
bool subscriptions::_subscribe(table_t* table, V verb, const std::string& path, const std::string& payload_type,
                               connection_t connection, callback_t callback)
{
    if (!table || !m_message_queue || !callback || path.empty())
        return false;
    auto& owner = m_subscribers[connection];
    if (!owner) {
        owner = std::make_shared<subscriber>();
        owner->m_connection = connection;
    }
    const subscriber_ptr record = owner;
    // Nothing is added after close, so new subscriptions cannot outrun the batched withdrawal.
    if (record->m_closed)
        return false;
    const bool subscription = verb == V::Message_Verb_SUBSCRIBE;
    // SUBSCRIBE counts against m_max_subscriptions, the other verbs, BROADCAST among them, against
    // m_max_routes. With a limit of 2, a connection holding 2 is refused its third.
    if (subscription ? (m_max_subscriptions != 0 && record->m_subscriptions >= m_max_subscriptions)
                     : (m_max_routes != 0 && record->m_routes >= m_max_routes))
        return false;
    const int index = _table_index(table);
    route_info added(connection, std::move(callback));
    added.m_subscription = subscription;
    added.m_cost = entry_cost(path, payload_type);

    const bool broadcast = subscription || verb == V::Message_Verb_BROADCAST;
    auto found = table->find(path);
    if (found != table->end()) {
        auto& routes = found->second.m_routes;
        if (broadcast) {
            routes.push_back(std::move(added));
            _note(std::prev(routes.end()), record, index, path);
            return true;
        }
        // GET or SET: one subscriber, unless the one there has gone.
        if (routes.empty() || !routes.front().m_subscriber || !gone(*routes.front().m_subscriber))
            return false;
        // Takeover from a gone connection: the path keeps its token, so the router's registration
        // has no gap. The old route is unnoted while its iterator is valid and popped after that.
        const auto previous = routes.front().m_subscriber;
        _unnote(routes.begin(), index, path);
        routes.pop_front();
        routes.push_front(std::move(added));
        _note(routes.begin(), record, index, path);
        _forget_if_empty(previous);
        return true;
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
    // Registered before the table is touched, so a refusal leaves no entry behind. m_mutex stays
    // held: a request arriving at once on another thread waits in on_router_event until the entry
    // exists.
    const auto token = _queue_for(table)->register_handler(verb, path, handler, template_named(payload_type));
    if (token == vyro::router::invalid_registration_token)
        return false;
    auto& entry = (*table)[path];
    entry.m_token = token;
    entry.m_routes.push_back(std::move(added));
    _note(entry.m_routes.begin(), record, index, path);
    return true;
}

// A live handle names at most one record, and an unknown one gives an empty list. The shared
// pointers keep the records alive while the caller erases them from m_subscribers.
std::vector<subscriptions::subscriber_ptr> subscriptions::_targets(const connection_t& connection)
{
    std::vector<subscriber_ptr> targets;
    if (!connection.expired()) {
        auto found = m_subscribers.find(connection);
        if (found != m_subscribers.end())
            targets.push_back(found->second);
        return targets;
    }
    // Every expired handle counts as the same subscriber.
    for (const auto& entry : m_subscribers)
        if (entry.second->m_connection.expired())
            targets.push_back(entry.second);
    return targets;
}

// Withdraws up to limit of the target's entries on one path, last added first, and returns how
// many went. The rest stay indexed for the next call: 600 entries under a limit of 256 go as 256,
// 256 and 88.
std::uint64_t subscriptions::_clean(table_t& table, const std::string& path, const subscriber_ptr& target,
                                    std::size_t limit)
{
    const int index = _table_index(&table);
    auto held = target->m_paths[index].find(path);
    if (held == target->m_paths[index].end())
        return 0;
    auto entry = table.find(path);
    auto& entries = held->second;
    std::uint64_t removed = 0;
    while (!entries.empty() && removed < limit) {
        const auto route = entries.back();
        entries.pop_back();
        target->m_bytes -= route->m_cost;
        if (route->m_subscription)
            --target->m_subscriptions;
        else
            --target->m_routes;
        if (entry != table.end())
            entry->second.m_routes.erase(route);
        ++removed;
    }
    if (entries.empty())
        target->m_paths[index].erase(held);
    // The token is copied before the entry goes, and the entry goes before the router is told, so
    // an exception from unregister_endpoint finds the table already in order.
    if (entry != table.end() && entry->second.m_routes.empty()) {
        const auto token = entry->second.m_token;
        table.erase(entry);
        try {
            _queue_for(&table)->unregister_endpoint(token);
        } catch (const std::exception& e) {
            // The router withdrew the route already (it shut down).
            VYRO_LOG_DEBUG("api", "subscriptions: withdrawing %s: %s\n", path.c_str(), e.what());
        }
    }
    return removed;
}

// An empty path means all the connection's paths in the verb's table. In the broadcast table
// SUBSCRIBE and BROADCAST entries go alike, as they are not told apart here. True if at least one
// entry went.
bool subscriptions::unsubscribe(V verb, const std::string& path, connection_t connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto* table = _get_subscriptions(verb);
    if (!table || !m_message_queue)
        return false;
    const int index = _table_index(table);
    const auto targets = _targets(connection);
    std::uint64_t removed = 0;
    for (const auto& target : targets) {
        std::vector<std::string> paths;
        if (!path.empty()) {
            if (target->m_paths[index].count(path) != 0)
                paths.push_back(path);
        } else {
            // Names are collected first, since _clean erases from the map this loop walks.
            for (const auto& held : target->m_paths[index])
                paths.push_back(held.first);
        }
        for (const auto& each : paths)
            removed += _clean(*table, each, target, static_cast<std::size_t>(-1));
        _forget_if_empty(target);
    }
    return removed != 0;
}

// Works in rounds that each take the mutex anew and look the records up again. Exactly 256 entries
// use up the first round, so a second, empty one follows before the records are dropped.
std::uint64_t subscriptions::unsubscribe(connection_t connection)
{
    std::uint64_t removed = 0;
    for (;;) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_message_queue)
            return removed;
        const auto targets = _targets(connection);
        std::size_t batch = 0;
        for (const auto& target : targets) {
            for (int index = 0; index < 3 && batch < withdrawal_batch; ++index) {
                table_t& table = index == 0 ? m_broadcasts : index == 1 ? m_gets : m_sets;
                while (!target->m_paths[index].empty() && batch < withdrawal_batch) {
                    // A copy: _clean erases the map entry that owns this string and may still log
                    // the path.
                    const std::string path = target->m_paths[index].begin()->first;
                    const auto cleaned = _clean(table, path, target, withdrawal_batch - batch);
                    removed += cleaned;
                    // A path costs a step even when it named nothing.
                    batch += std::max<std::uint64_t>(cleaned, 1);
                }
            }
            if (batch >= withdrawal_batch)
                break;
        }
        // Steps to spare mean that the targets' indexes are empty, so their records can go.
        if (batch < withdrawal_batch) {
            for (const auto& target : targets) {
                auto found = m_subscribers.find(target->m_connection);
                if (found != m_subscribers.end() && found->second == target)
                    m_subscribers.erase(found);
            }
            return removed;
        }
    }
}

// Sets a mark and leaves the entries to unsubscribe, so its cost does not grow with what the
// connection holds. From here on its subscriptions are refused and its GET and SET paths can be
// taken over.
void subscriptions::close(connection_t connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_subscribers.find(connection);
    if (found != m_subscribers.end())
        found->second->m_closed = true;
}

bool subscriptions::at_subscription_limit(connection_t connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_subscribers.find(connection);
    return m_max_subscriptions != 0 && found != m_subscribers.end() &&
           found->second->m_subscriptions >= m_max_subscriptions;
}

std::size_t subscriptions::subscription_count(connection_t connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_subscribers.find(connection);
    return found == m_subscribers.end() ? 0 : found->second->m_subscriptions;
}

std::size_t subscriptions::subscription_total()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t total = 0;
    for (const auto& entry : m_subscribers)
        total += entry.second->m_subscriptions;
    return total;
}

// The sum of entry_cost over the connection's entries, kept by _note, _unnote and _clean.
std::size_t subscriptions::bytes_of(connection_t connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_subscribers.find(connection);
    return found == m_subscribers.end() ? 0 : found->second->m_bytes;
}

std::size_t subscriptions::route_count(connection_t connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_subscribers.find(connection);
    return found == m_subscribers.end() ? 0 : found->second->m_routes;
}

request::status subscriptions::on_router_event(std::shared_ptr<request> routed)
{
    // The callbacks are taken under the lock and called after it is let go:
    // a fan-out to many subscriptions takes its time, and the I/O thread
    // takes this lock to subscribe and withdraw.
    std::vector<std::shared_ptr<const callback_t>> callbacks;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto* table = _get_subscriptions(routed->message().verb());
        if (!table)
            return routed->complete_with_error(vyro::protocol::Result_Code_INVALID_VERB, "");
        auto found = table->find(routed->message().path());
        if (found == table->end())
            return routed->complete_with_error(vyro::protocol::Result_Code_NOT_FOUND, "");
        // Shared pointers keep a callback alive if its entry is withdrawn after the lock is gone;
        // it may thus still run after unsubscribe has returned.
        callbacks.reserve(found->second.m_routes.size());
        for (const auto& route : found->second.m_routes) {
            // A closed connection's entries wait for their withdrawal.
            if (!route.m_subscriber || !route.m_subscriber->m_closed)
                callbacks.push_back(route.m_callback);
        }
    }
    bool failed = false;
    const bool delivered = !callbacks.empty();
    {
        // One frame per codec for every delivery of this request.
        const detail::fanout_scope sharing;
        for (const auto& callback : callbacks) {
            // One try per callback, so a subscriber that throws does not keep the request from
            // those after it.
            try {
                (*callback)(routed);
            } catch (const std::exception& e) {
                VYRO_API_LOG_BOUNDED(::vyro::kit::log_warning, "subscriptions: a subscriber of %s failed: %s\n",
                                     routed->path().c_str(), e.what());
                failed = true;
            }
        }
    }
    // A failure is tested first: one throwing callback of three ends a broadcast in EXCEPTION
    // although the others ran. A broadcast without listeners is a success, while a GET or SET left
    // without a callback is UNREACHABLE.
    if (failed)
        return routed->complete_with_error(vyro::protocol::Result_Code_EXCEPTION, "");
    if (routed->is_broadcast())
        return routed->complete_with_success();
    if (!delivered)
        return routed->complete_with_error(vyro::protocol::Result_Code_UNREACHABLE, "");
    return routed->complete_later_process_next();
}

}  // namespace vyro::api
