#pragma once
// One registered route, and the router's tables.
//
// A context is created by router_impl::register_handler with every field set
// before it becomes visible; the routing table and every request routed to it
// hold it, so it outlives its unregistration while requests refer to it.
// m_route_state is accepting (1) from registration until cancel_requests,
// refusing (3) afterwards.
//
// Lock order: routing table, then a context, then a message queue.

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include <google/protobuf/message.h>

#include "vyro/protocol/message.pb.h"
#include "vyro/router/message_queue.hpp"
#include "vyro/router/request.hpp"
#include "vyro/util/rw_lockable.hpp"
#include "vyro/util/shared_object.hpp"

namespace vyro::router {

class message_queue_impl;

class endpoint_context : public vyro::util::shared_object<endpoint_context>, public vyro::util::rw_lockable {
public:
    static constexpr std::int32_t route_accepting = 1;
    static constexpr std::int32_t route_cancelled = 3;

    ~endpoint_context() override;

    // False (and the request completed as CANCELLED "endpoint was
    // unregistered.") once the route has been cancelled; otherwise what the
    // queue's push returns. The queue's flow-control pause is taken before
    // the context's lock (or added to `*deferred`, see message_queue_impl).
    // With `run_here`, a quick idle queue may be claimed for the caller (see
    // message_queue_impl::push_request).
    bool push_request(std::shared_ptr<request> request, std::chrono::milliseconds* deferred = nullptr,
                      std::shared_ptr<message_queue_impl>* run_here = nullptr);
    void finalize_request(std::shared_ptr<request> request);
    // Refuses requests from now on and cancels the queued ones.
    void cancel_requests();

    registration_token_t m_token = invalid_registration_token;
    std::int32_t m_route_state = route_accepting;  // guarded by the context's lock
    vyro::protocol::Message_Verb m_verb = vyro::protocol::Message_Verb_INVALID;
    std::string m_path;
    payload_template_t m_payload;
    std::shared_ptr<message_queue> m_message_queue;
    handler_t m_handler;
};

// Routes by path, and by token: withdrawing a route finds it without walking
// the table (a remote router's thousands of routes go one by one). Both are
// changed together, under the table's writer lock; multimap iterators stay
// valid while other entries come and go.
class routing_table : public std::multimap<const std::string, std::shared_ptr<endpoint_context>>,
                      public vyro::util::rw_lockable {
public:
    std::unordered_map<registration_token_t, iterator> m_by_token;
};

class payload_table : public std::map<std::pair<vyro::protocol::Message_Verb, std::string>, payload_template_t> {
public:
    using key_t = std::pair<vyro::protocol::Message_Verb, std::string>;
    // Whether (verb, path) can be a key: GET, SET, REMOVE, BROADCAST,
    // SUBSCRIBE or UNSUBSCRIBE, and a path.
    static bool is_valid_key(vyro::protocol::Message_Verb verb, const std::string& path);
    // Assertion: is_valid_key.
    static key_t to_key(vyro::protocol::Message_Verb verb, const std::string& path);
};

class message_queue_list : public std::list<std::shared_ptr<message_queue>>, public vyro::util::rw_lockable {};

}  // namespace vyro::router
