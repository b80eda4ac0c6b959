// The routing table, the payload table and the router's list of queues.

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "message_queue_impl.hpp"
#include "router_impl.hpp"
#include "vyro/kit/assert.hpp"
#include "vyro/util/protobuf_json_printer.hpp"

namespace vyro::router {

registration_token_t router_impl::m_registration_token = 1;

registration_token_t router_impl::register_handler(std::shared_ptr<message_queue> queue,
                                                   vyro::protocol::Message_Verb verb, const std::string& path,
                                                   handler_t handler, payload_template_t payload)
{
    using V = vyro::protocol::Message_Verb;
    if (!queue || verb == V::Message_Verb_INVALID || path.empty())
        return invalid_registration_token;
    if (verb == V::Message_Verb_SUBSCRIBE)
        verb = V::Message_Verb_BROADCAST;

    vyro::util::writer_lock_guard guard(m_routing_table);
    if (verb == V::Message_Verb_GET || verb == V::Message_Verb_SET) {
        auto range = m_routing_table.equal_range(path);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second->m_verb == verb)
                return invalid_registration_token;
    }
    // OPTIONS routes carry no template: the payload table has no key for them.
    if (payload && payload_table::is_valid_key(verb, path))
        m_payload_table.emplace(payload_table::to_key(verb, path), payload);
    if (!handler)
        return invalid_registration_token;
    if (m_registration_token == invalid_registration_token)
        ++m_registration_token;  // the counter wrapped: 0 is never handed out

    auto context = std::make_shared<endpoint_context>();
    context->m_token = m_registration_token++;
    context->m_route_state = endpoint_context::route_accepting;
    context->m_verb = verb;
    context->m_path = path;
    context->m_payload = std::move(payload);
    context->m_message_queue = std::move(queue);
    context->m_handler = std::move(handler);
    const auto inserted = m_routing_table.emplace(path, context);
    m_routing_table.m_by_token.emplace(context->m_token, inserted);
    return context->m_token;
}

void router_impl::unregister_message_handler(registration_token_t token)
{
    if (token == invalid_registration_token)
        throw std::invalid_argument("cannot unregister invalid tokens!");
    std::shared_ptr<endpoint_context> removed;
    {
        vyro::util::writer_lock_guard guard(m_routing_table);
        auto found = m_routing_table.m_by_token.find(token);
        if (found != m_routing_table.m_by_token.end()) {
            removed = found->second->second;
            if (removed->m_payload && payload_table::is_valid_key(removed->m_verb, removed->m_path))
                m_payload_table.erase(payload_table::to_key(removed->m_verb, removed->m_path));
            m_routing_table.erase(found->second);
            m_routing_table.m_by_token.erase(found);
        }
    }
    if (!removed)
        throw std::invalid_argument("registration token not found. (Did you unregister twice?)");
    // Outside the table's lock: completing the cancelled requests runs their
    // completions, which must not find the table locked. A push that found
    // the route before it left the table is either cancelled here or refused
    // by the route (the context's lock decides).
    removed->cancel_requests();
}

std::shared_ptr<message_queue> router_impl::create_message_queue(const std::string& name)
{
    auto queue = std::make_shared<message_queue_impl>(this, name);
    vyro::util::writer_lock_guard guard(m_message_queues);
    m_message_queues.push_back(queue);
    m_made_queues.remove_if([](const std::weak_ptr<message_queue>& made) { return made.expired(); });
    m_made_queues.push_back(queue);
    return queue;
}

void router_impl::destroy_message_queue(std::shared_ptr<message_queue>& queue)
{
    VYRO_ASSERT(queue);
    {
        vyro::util::writer_lock_guard guard(m_message_queues);
        m_message_queues.remove(queue);
    }
    queue->unregister_all();
    queue.reset();
}

namespace {

// About what a route adds to the answer of "/routes" (its fields, the
// template's name and its example).
std::size_t route_answer_cost(const std::string& path, const std::string& endpoint, bool has_payload)
{
    return 16 + path.size() + endpoint.size() + (has_payload ? 256 : 0);
}

void describe_payload(vyro::protocol::Routes::Route& route, const payload_template_t& payload)
{
    route.set_payload(payload->GetDescriptor()->full_name());
    std::unique_ptr<google::protobuf::Message> example(payload->New());
    // Our own printer: the library's may end the process when an allocation
    // fails; ours throws std::bad_alloc, which fails the listing's request.
    std::string example_json;
    if (vyro::util::protobuf::print_json(*example, {true, true}, example_json).empty())
        route.set_example_json(example_json);
}

}  // namespace

std::size_t router_impl::dump_routes(vyro::protocol::Routes& routes)
{
    // Taken under the table's lock, up to the answer's bound; described
    // (the templates' JSON examples) after it is let go, so that writers of
    // the table wait only for the copy.
    struct listed_route {
        int verb;
        std::string path;
        std::string endpoint;
        payload_template_t payload;
    };
    std::vector<listed_route> taken;
    std::size_t bytes = 0;
    std::size_t left_out = 0;
    const std::size_t bound = m_config.routes_answer_bytes;
    // Once one route does not fit, none after it is taken (a partial list
    // stays a prefix of the table), but every one is counted.
    const auto fits = [&bytes, &left_out, bound](std::size_t more) {
        if (left_out == 0 && bytes + more <= bound) {
            bytes += more;
            return true;
        }
        ++left_out;
        return false;
    };
    {
        vyro::util::reader_lock_guard guard(m_routing_table);
        std::set<std::pair<int, std::string>> listed;
        for (const auto& [path, context] : m_routing_table) {
            listed_route route{context->m_verb, context->m_path, std::string(), nullptr};
            if (payload_table::is_valid_key(context->m_verb, context->m_path)) {
                auto found = m_payload_table.find(payload_table::to_key(context->m_verb, context->m_path));
                if (found != m_payload_table.end())
                    route.payload = found->second;
            }
            if (context->m_message_queue)
                route.endpoint = context->m_message_queue->queue_name();
            // Looked up, not searched: thousands of remote routes may carry
            // templates. Noted even when left out, so that its template is
            // not counted a second time.
            listed.emplace(route.verb, route.path);
            if (fits(route_answer_cost(route.path, route.endpoint, route.payload != nullptr)))
                taken.push_back(std::move(route));
        }
        for (const auto& entry : m_payload_table) {
            const auto& key = entry.first;
            if (listed.count({key.first, key.second}) != 0)
                continue;
            if (fits(route_answer_cost(key.second, std::string(), true)))
                taken.push_back(listed_route{key.first, key.second, std::string(), entry.second});
        }
    }
    std::sort(taken.begin(), taken.end(), [](const listed_route& a, const listed_route& b) {
        if (a.verb != b.verb)
            return a.verb < b.verb;
        return a.path < b.path;
    });
    for (const auto& each : taken) {
        auto* route = routes.add_route();
        route->set_verb(static_cast<vyro::protocol::Message_Verb>(each.verb));
        route->set_path(each.path);
        if (each.payload)
            describe_payload(*route, each.payload);
        if (!each.endpoint.empty())
            route->set_endpoint(each.endpoint);
    }
    return left_out;
}

}  // namespace vyro::router
