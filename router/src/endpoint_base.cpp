/*
 * Keeps an endpoint's routes, lifecycle and subpoints behind one recursive mutex and leaves the
 * queueing to its message queue. Registration records an accepted handler with its queue token in
 * m_handlers, which then serves withdrawal, the dispatcher of add_handler_for and the synchronous
 * calls. Start and stop take two steps: an event moves the state machine to starting or stopping,
 * then a request pushed to the endpoint's own queue runs on_start or on_stop, and its completion
 * sends the second event. Entry work set by the constructor calls the hooks of the endpoint and
 * its subpoints on these transitions.
 */
#include "vyro/router/endpoint_base.hpp"

#include "message_queue_impl.hpp"
#include "request_impl.hpp"
#include "vyro/kit/assert.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/router/router.hpp"

namespace vyro::router {

namespace {

using V = vyro::protocol::Message_Verb;
using lock_t = std::lock_guard<std::recursive_mutex>;

}  // namespace

request::status subpoint_base::on_start(std::shared_ptr<request> request) { return request->complete_with_success(); }
request::status subpoint_base::on_stop(std::shared_ptr<request> request) { return request->complete_with_success(); }

endpoint_base::endpoint_base(const std::string& name, std::shared_ptr<::vyro::router::message_queue> queue)
    : m_name(name), m_queue_given(queue != nullptr)
{
    // Without a given queue the endpoint makes its own through the router, so the router singleton
    // must exist by then. m_queue_given records the difference for the destructor, which withdraws
    // the routes only of a queue that was not given.
    m_message_queue = queue ? std::move(queue) : create_message_queue(name);
    // The hooks are in place before the machine starts. Capturing a plain this is enough, because
    // the machine is a member and goes away with the endpoint.
    m_endpoint_state.set_entry_work(m_endpoint_state.m_starting, [this] { _will_start(); });
    m_endpoint_state.set_entry_work(m_endpoint_state.m_started, [this] { _did_start(); });
    m_endpoint_state.set_entry_work(m_endpoint_state.m_stopping, [this] { _will_stop(); });
    m_endpoint_state.set_entry_work(m_endpoint_state.m_stopped, [this] { _did_stop(); });
    m_endpoint_state.start();
    VYRO_LOG_INFO("router", "constructor: endpoint %s (%p) shall be now considered constructed.\n", m_name.c_str(),
                  static_cast<void*>(this));
}

endpoint_base::~endpoint_base()
{
    {
        lock_t lock(m_mutex);
        // A given queue keeps its routes. A dispatcher that add_handler_for left on it finds its
        // weak pointer expired and answers UNREACHABLE.
        if (!m_queue_given && m_message_queue) {
            // The last holder may release an endpoint on any thread, also
            // while the router goes away: the queue reaches its router itself.
            try {
                // An exception leaving a destructor would end the program, so a failure to
                // unregister is caught and logged, and the queue is released all the same.
                if (auto* impl = dynamic_cast<message_queue_impl*>(m_message_queue.get()))
                    impl->release_from_router();
                else
                    m_message_queue->unregister_all();
            } catch (const std::exception& e) {
                VYRO_LOG_WARNING("router", "endpoint %s: unregistering its queue failed: %s\n", m_name.c_str(),
                                 e.what());
            }
            m_message_queue.reset();
        }
        // Released last added first, while the endpoint's members still exist, since a subpoint
        // holds a plain pointer back to its endpoint.
        while (!m_subpoints.empty())
            m_subpoints.pop_back();
    }
    VYRO_LOG_INFO("router", "destructor: endpoint %s (%p) shall be considered deleted now.\n", m_name.c_str(),
                  static_cast<void*>(this));
}

// Completing at once lets the lifecycle callback move the endpoint straight on to started or
// stopped. An override that completes its request later keeps the endpoint in starting or stopping
// until then.
request::status endpoint_base::on_start(std::shared_ptr<request> request) { return request->complete_with_success(); }
request::status endpoint_base::on_stop(std::shared_ptr<request> request) { return request->complete_with_success(); }

std::shared_ptr<::vyro::router::message_queue> endpoint_base::message_queue()
{
    // The caller gets its own reference, so it can use the queue after the mutex is released, as
    // wait_until_idle_for and push_request do.
    lock_t lock(m_mutex);
    return m_message_queue;
}

// Routes and tokens already recorded in m_handlers belong to the queue that issued them and are
// not carried over, so a queue has to be set before routes are registered.
void endpoint_base::set_message_queue(std::shared_ptr<::vyro::router::message_queue> queue)
{
    lock_t lock(m_mutex);
    m_message_queue = std::move(queue);
}

vyro::protocol::RegistrationTokens endpoint_base::all_registration_tokens()
{
    lock_t lock(m_mutex);
    VYRO_ASSERT(m_message_queue);
    return m_message_queue->all_registration_tokens();
}

std::string endpoint_base::state_name() const
{
    lock_t lock(m_mutex);
    return m_endpoint_state.current_state_name();
}

void endpoint_base::wait_until_idle()
{
    lock_t lock(m_mutex);
    if (m_message_queue)
        m_message_queue->wait_until_idle();
}

bool endpoint_base::wait_until_idle_for(std::chrono::milliseconds timeout)
{
    // Without the endpoint's mutex, so that requests for its dispatcher can
    // still finish meanwhile.
    auto queue = message_queue();
    return !queue || queue->wait_until_idle_for(timeout);
}

// --- registration ---------------------------------------------------------

void endpoint_base::register_handler_for(verb_t verb, const std::string& path, handler_t handler,
                                         payload_template_t payload)
{
    lock_t lock(m_mutex);
    VYRO_ASSERT(m_message_queue);
    // The queue gets the handler itself, not a dispatcher, so nothing here holds the endpoint's
    // mutex while a queued request runs it. Handlers that need that exclusion are added with
    // add_handler_for.
    const auto token = m_message_queue->register_handler(verb, path, handler, std::move(payload));
    // A route the queue turned down leaves no entry in m_handlers, so synchronous calls do not
    // find it either. The caller is not told, as registration returns nothing.
    if (token == invalid_registration_token)
        return;
    m_handlers[verb][path] = handler_pair{std::move(handler), token};
}

void endpoint_base::register_get_handler(const std::string& path, handler_t handler, payload_template_t payload)
{
    register_handler_for(V::Message_Verb_GET, path, std::move(handler), std::move(payload));
}

void endpoint_base::register_set_handler(const std::string& path, handler_t handler, payload_template_t payload)
{
    register_handler_for(V::Message_Verb_SET, path, std::move(handler), std::move(payload));
}

void endpoint_base::register_remove_handler(const std::string& path, handler_t handler, payload_template_t payload)
{
    register_handler_for(V::Message_Verb_REMOVE, path, std::move(handler), std::move(payload));
}

void endpoint_base::register_handler(const std::string& path, handler_t handler, payload_template_t payload)
{
    // One call makes three independent routes: for "/a" the table gains GET, SET and REMOVE
    // entries, each with its own token, and each can be withdrawn alone with unregister_handler.
    register_handlers({V::Message_Verb_GET, V::Message_Verb_SET, V::Message_Verb_REMOVE}, path, std::move(handler),
                      std::move(payload));
}

void endpoint_base::register_io_handler(const std::string& path, handler_t handler, payload_template_t payload)
{
    register_handlers({V::Message_Verb_GET, V::Message_Verb_SET}, path, std::move(handler), std::move(payload));
}

void endpoint_base::register_on_off_handler(const std::string& path, handler_t handler, payload_template_t payload)
{
    register_handlers({V::Message_Verb_SET, V::Message_Verb_REMOVE}, path, std::move(handler), std::move(payload));
}

void endpoint_base::register_handlers(const std::vector<verb_t>& verbs, const std::string& path, handler_t handler,
                                      payload_template_t payload)
{
    // Handler and payload template are copied on each round; moving them would leave nothing for
    // the verbs after the first.
    for (auto verb : verbs)
        register_handler_for(verb, path, handler, payload);
}

void endpoint_base::register_broadcast(const std::string& path, payload_template_t payload)
{
    // The route has an empty handler and serves to make the path and its payload type known. A
    // synchronous call that meets such an entry treats it as no handler.
    register_handler_for(V::Message_Verb_BROADCAST, path, handler_t(), std::move(payload));
}

void endpoint_base::register_subscription(const std::string& path, handler_t handler)
{
    register_handler_for(V::Message_Verb_SUBSCRIBE, path, std::move(handler), nullptr);
}

void endpoint_base::add_handler_for(verb_t verb, const std::string& path, handler_t handler, payload_template_t payload)
{
    lock_t lock(m_mutex);
    VYRO_ASSERT(m_message_queue);
    // The route must not keep the endpoint alive, so the dispatcher holds it weakly. Once locked,
    // the endpoint stays alive until the handler returns.
    std::weak_ptr<endpoint_base> weak_self = weak_from_this();
    handler_t dispatcher = [weak_self](std::shared_ptr<request> request) {
        auto self = weak_self.lock();
        if (!self)
            return request->complete_with_error(vyro::protocol::Result_Code_UNREACHABLE, std::string());
        return self->_global_handler(std::move(request));
    };
    // The queue knows just the dispatcher, while the real handler is kept in m_handlers and looked
    // up again for each request. Removing the entry therefore also stops requests that were
    // already queued.
    const auto token = m_message_queue->register_handler(verb, path, std::move(dispatcher), std::move(payload));
    if (token == invalid_registration_token)
        return;
    m_handlers[verb][path] = handler_pair{std::move(handler), token};
}

void endpoint_base::add_handlers(const std::vector<verb_t>& verbs, const std::string& path, handler_t handler,
                                 payload_template_t payload)
{
    for (auto verb : verbs)
        add_handler_for(verb, path, handler, payload);
}

request::status endpoint_base::_global_handler(std::shared_ptr<request> request)
{
    // Held through the handler's run, so handlers added this way exclude one another and the
    // endpoint's other locked operations. The mutex is recursive, so a handler may still call back
    // into its endpoint on the same thread.
    lock_t lock(m_mutex);
    // A copy is run rather than the table's entry, because the handler may unregister its own
    // route and so erase that entry while it is running.
    handler_t handler;
    auto by_verb = m_handlers.find(request->message().verb());
    if (by_verb != m_handlers.end()) {
        auto by_path = by_verb->second.find(request->path());
        if (by_path != by_verb->second.end())
            handler = by_path->second.handler;
    }
    if (!handler)
        return request->complete_with_error(vyro::protocol::Result_Code_UNREACHABLE, std::string());
    vyro::kit::rw_lock_guard<vyro::kit::spin_rw_lock> guard(m_handler_lock, false);
    return handler(std::move(request));
}

void endpoint_base::unregister_handler(verb_t verb, const std::string& path)
{
    lock_t lock(m_mutex);
    auto by_verb = m_handlers.find(verb);
    if (by_verb == m_handlers.end())
        return;
    auto by_path = by_verb->second.find(path);
    if (by_path == by_verb->second.end())
        return;
    // The token is read from the entry, so the queue has to be told before the erase below.
    if (m_message_queue)
        m_message_queue->unregister_endpoint(by_path->second.token);
    by_verb->second.erase(by_path);
}

void endpoint_base::unregister_handlers(const std::vector<verb_t>& verbs, const std::string& path)
{
    for (auto verb : verbs)
        unregister_handler(verb, path);
}

void endpoint_base::register_routes()
{
    // The endpoint's own routes come first and outside the mutex, then those of the subpoints in
    // the order they were added. A subpoint added after this call is not asked to register.
    on_register();
    lock_t lock(m_mutex);
    for (const auto& subpoint : m_subpoints)
        subpoint->on_register();
}

void endpoint_base::unregister_routes()
{
    on_unregister();
    lock_t lock(m_mutex);
    for (const auto& subpoint : m_subpoints)
        subpoint->on_unregister();
    VYRO_ASSERT(m_message_queue);
    // The queue drops its routes before the table is emptied. A dispatcher waiting for the mutex
    // meanwhile finds no entry afterwards and answers UNREACHABLE instead of running a withdrawn
    // handler.
    m_message_queue->unregister_all();
    m_handlers.clear();
    m_synchronous_subscribers.clear();
}

// --- start and stop -------------------------------------------------------

bool endpoint_base::start()
{
    // The result tells whether the event was taken; _run_lifecycle_request and the lifecycler push
    // no start request when it is false.
    lock_t lock(m_mutex);
    return m_endpoint_state.send_event("start");
}

bool endpoint_base::stop()
{
    lock_t lock(m_mutex);
    return m_endpoint_state.send_event("stop");
}

bool endpoint_base::started()
{
    lock_t lock(m_mutex);
    return m_endpoint_state.send_event("started");
}

bool endpoint_base::stopped()
{
    lock_t lock(m_mutex);
    return m_endpoint_state.send_event("stopped");
}

void endpoint_base::_will_start()
{
    lock_t lock(m_mutex);
    // Subpoints prepare first, then the endpoint, and the queue starts last, so the preparation is
    // done before the queue begins to work. The start request itself needs the running queue.
    for (const auto& subpoint : m_subpoints)
        subpoint->on_will_start();
    on_will_start();
    VYRO_ASSERT(m_message_queue);
    m_message_queue->start(::vyro::router::message_queue::throttled);
}

void endpoint_base::_did_start()
{
    // Here the endpoint goes before its subpoints, the reverse of _will_start.
    on_did_start();
    lock_t lock(m_mutex);
    for (const auto& subpoint : m_subpoints)
        subpoint->on_did_start();
}

void endpoint_base::_will_stop()
{
    // The queue is left running, because the stop request that calls on_stop is pushed to it after
    // this transition.
    on_will_stop();
    lock_t lock(m_mutex);
    for (const auto& subpoint : m_subpoints)
        subpoint->on_will_stop();
}

void endpoint_base::_did_stop()
{
    on_did_stop();
    lock_t lock(m_mutex);
    for (const auto& subpoint : m_subpoints)
        subpoint->on_did_stop();
}

void endpoint_base::start_endpoint() { _run_lifecycle_request("start:", true); }
void endpoint_base::stop_endpoint() { _run_lifecycle_request("stop:", false); }

void endpoint_base::_run_lifecycle_request(const std::string& prefix, bool starting)
{
    lock_t lock(m_mutex);
    // An endpoint that cannot make the transition gets no request, so repeating start_endpoint
    // while it is starting does not run on_start twice.
    if (!(starting ? start() : stop()))
        return;
    std::weak_ptr<endpoint_base> weak_self = weak_from_this();
    handler_t handler = [weak_self, starting](std::shared_ptr<request> request) {
        auto self = weak_self.lock();
        if (!self)
            return request->complete_with_error(vyro::protocol::Result_Code_CANCELLED, "endpoint is gone.");
        return starting ? self->on_start(std::move(request)) : self->on_stop(std::move(request));
    };
    // The outcome is not looked at: the endpoint moves on to started or stopped even when on_start
    // or on_stop completed with an error or the request was cancelled.
    completion_callback_t callback = [weak_self, starting](std::shared_ptr<request>) {
        if (auto self = weak_self.lock())
            starting ? self->started() : self->stopped();
    };
    // The request is made directly, without a route or table lookup. For an endpoint named "db" it
    // is described as "start:db" or "stop:db".
    push_request(request_impl::create_direct_request(prefix + m_name, std::move(handler), std::move(callback)));
}

void endpoint_base::push_request(std::shared_ptr<request> request)
{
    std::shared_ptr<::vyro::router::message_queue> queue = message_queue();
    // The cast gives null both for no queue and for a queue of another class. The request is then
    // completed here, so that its completion callback is not lost.
    auto* impl = dynamic_cast<message_queue_impl*>(queue.get());
    if (!impl) {
        VYRO_LOG_WARNING("router", "endpoint %s has no message queue for %s\n", m_name.c_str(),
                         request->description().c_str());
        request->complete_with_error(vyro::protocol::Result_Code_CANCELLED, "endpoint has no message queue.");
        return;
    }
    impl->push_request(std::move(request));
}

// --- synchronous calls ----------------------------------------------------

handler_pair endpoint_base::find_handler_pair(verb_t verb, const std::string& path)
{
    // Returns a copy, so the caller can run the handler without the mutex even if the route is
    // withdrawn meanwhile. An unknown route gives a pair with an empty handler.
    lock_t lock(m_mutex);
    auto by_verb = m_handlers.find(verb);
    if (by_verb == m_handlers.end())
        return {};
    auto by_path = by_verb->second.find(path);
    return by_path == by_verb->second.end() ? handler_pair{} : by_path->second;
}

endpoint_base::message_t endpoint_base::synchronous_request(verb_t verb, const std::string& path,
                                                            const message_t& message)
{
    const handler_pair pair = find_handler_pair(verb, path);
    // An empty message is the answer when no handler is found; no error result is put into it.
    if (!pair.handler)
        return message_t();
    auto request = request_impl::create_request(message, pair.handler, completion_callback_t());
    // Runs on the calling thread, past the queue, so it is neither ordered with queued requests
    // nor dependent on the endpoint having started.
    const request::status status = pair.handler(request);
    // Both conditions are needed: the handler must report completion and the request must really
    // carry a result. A handler that defers its answer fails the first, and the caller gets
    // FAULTED instead of a half-filled message.
    if (status != request::status::completed || !request->has_been_completed()) {
        VYRO_LOG_ERROR("router", "endpoint %s: handler for %s did not complete synchronously\n", m_name.c_str(),
                       request->description().c_str());
        request->complete_with_error(vyro::protocol::Result_Code_FAULTED, "handler did not complete synchronously");
    }
    return request->message();
}

endpoint_base::message_t endpoint_base::synchronous_get(const std::string& path, const message_t& message)
{
    return synchronous_request(V::Message_Verb_GET, path, message);
}

endpoint_base::message_t endpoint_base::synchronous_set(const std::string& path, const message_t& message)
{
    return synchronous_request(V::Message_Verb_SET, path, message);
}

void endpoint_base::subscribe_synchronous_event(const std::string& path, listener_t listener)
{
    lock_t lock(m_mutex);
    m_synchronous_subscribers[path].push_back(std::move(listener));
}

void endpoint_base::notify_synchronous_event(const message_t& message)
{
    lock_t lock(m_mutex);
    if (message.path().empty()) {
        VYRO_LOG_WARNING("router", "endpoint %s: event without a path ignored\n", m_name.c_str());
        return;
    }
    auto found = m_synchronous_subscribers.find(message.path());
    if (found == m_synchronous_subscribers.end() || found->second.empty()) {
        VYRO_LOG_WARNING("router", "no subscribers for event %s\n", message.path().c_str());
        return;
    }
    // Listeners run on the notifying thread with the recursive mutex held, so one may subscribe
    // another from inside its call. The copy keeps this loop's iterators valid; with two
    // listeners, one that adds a third still leaves two calls for this event.
    const std::vector<listener_t> listeners = found->second;
    for (const auto& listener : listeners)
        listener(message);
}

// --- sub-components -------------------------------------------------------

void endpoint_base::add_subpoint(std::shared_ptr<subpoint_base> subpoint)
{
    lock_t lock(m_mutex);
    // A plain pointer, since the endpoint owns its subpoints and an owning pointer back would keep
    // both alive for good.
    subpoint->m_endpoint = this;
    m_subpoints.push_back(std::move(subpoint));
}

void endpoint_base::remove_subpoints()
{
    lock_t lock(m_mutex);
    while (!m_subpoints.empty())
        m_subpoints.pop_back();
}

}  // namespace vyro::router
