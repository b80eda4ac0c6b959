// Construction, endpoint registration, start-up, shutdown and reset.

#include <algorithm>

#include "message_queue_impl.hpp"
#include "request_impl.hpp"
#include "router_endpoint.hpp"
#include "router_impl.hpp"
#include "vyro/kit/assert.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/system_info.hpp"
#include "vyro/router/callback_queue.hpp"
#include "vyro/router/endpoint_lifecycler.hpp"

namespace vyro::router {

namespace {

using guard_t = vyro::kit::rw_lock_guard<vyro::kit::spin_rw_lock>;

// The dispatch code compares m_phase with the bare numbers 0 and 1, so these values cannot be
// changed here alone.
constexpr int phase_idle = 0;
constexpr int phase_active = 1;
constexpr int phase_down = 2;

const char* const shutting_down = "system is shutting down.";

// A caller answered by a worker often sends its next request as soon as it
// has the answer: a worker that ran out of jobs watches this long for it
// rather than sleep and be woken through the kernel.
constexpr std::chrono::microseconds worker_idle_spin{50};

}  // namespace

std::atomic<router_impl*> router_impl::s_current{nullptr};

// The states form one cycle, idle to active to down and back to idle. The names matter: start-up
// and registration compare with "idle", shutdown compares with "down", and the events are sent by
// these strings.
router_state::router_state()
{
    m_idle = add_state("idle");
    m_active = add_state("active");
    m_down = add_state("down");
    set_initial_state(m_idle);
    add_triggered_transition(m_idle, m_active, "activate");
    add_triggered_transition(m_active, m_down, "shutdown");
    add_triggered_transition(m_down, m_idle, "reset");
}

// The watchdog's callback walks m_message_queues. It is declared after that list, so the list
// exists before the watchdog does.
router_impl::router_impl(std::string name, const config& configuration)
    : m_origin(std::move(name)), m_config(configuration),
      m_watchdog(configuration.watchdog_period, [this] { repost_owed_jobs(); })
{
    // A configured count above zero is used as given, even below 8. Otherwise there is one worker
    // per CPU but at least 8: 4 CPUs give 8 workers and 16 CPUs give 16.
    m_worker_count = configuration.worker_count > 0 ? static_cast<unsigned>(configuration.worker_count)
                                                    : std::max(8u, vyro::kit::system_info::cpu_count());
    m_job_queue =
        std::make_unique<vyro::kit::job_queue>("router", m_worker_count, vyro::kit::job_queue::default_priority,
                                               vyro::kit::job_queue::unbound, vyro::kit::job_queue::unlimited);
    m_job_queue->set_idle_spin(worker_idle_spin);
    rdp_initialize(m_worker_count);
    m_state.start();
    s_current.store(this);
}

// The queue is taken out under the mutex but joined after it is released: a handler that is still
// finishing may call enqueue_processing_job, which needs the same mutex, and joining while holding
// it would deadlock. A second call finds a null pointer and does nothing.
void router_impl::stop_workers()
{
    // Handlers still running finish (and may complete requests, whose
    // callbacks still find their queue); jobs not yet begun are dropped.
    std::unique_ptr<vyro::kit::job_queue> jobs;
    {
        std::lock_guard<std::mutex> lock(m_job_queue_mutex);
        jobs.swap(m_job_queue);
    }
    jobs.reset();
}

router_impl::~router_impl()
{
    s_current.store(nullptr);
    // Stopped before the workers and the queues are taken apart, since its periodic callback walks
    // the queues and asks for jobs.
    m_watchdog.stop_all();
    stop_workers();

    std::list<std::shared_ptr<request>> held;
    {
        // Swapped out under the lock and completed outside it, because a completion may run code
        // that needs this lock.
        guard_t guard(m_startup_messages_lock, false);
        held.swap(m_startup_messages);
    }
    for (const auto& request : held)
        request->complete_with_error(vyro::protocol::Result_Code_CANCELLED, shutting_down);

    std::list<std::weak_ptr<message_queue>> made;
    {
        vyro::util::writer_lock_guard guard(m_message_queues);
        made.swap(m_made_queues);
        // Drops the router's own references, so the weak pointers below find just the queues that
        // somebody else still holds.
        m_message_queues.clear();
    }
    for (const auto& weak : made) {
        if (auto queue = std::dynamic_pointer_cast<message_queue_impl>(weak.lock())) {
            // The order matters: the routes go first so that no new request arrives, then the
            // queue lets go of this router, which it may outlive, and then what is left in it is
            // cancelled.
            queue->unregister_all();
            queue->detach_router();
            // No worker will run them any more.
            queue->cancel_all_requests(shutting_down);
        }
    }
    // Comes last because the cancellations above may still hand over callbacks to be delivered.
    rdp_shutdown(m_config.callback_drain_timeout);
}

std::string router_impl::get_state()
{
    guard_t guard(m_startup_messages_lock, true);
    return m_state.current_state_name();
}

// Allowed only while idle, because routes are registered just once per start-up, from the list
// this fills.
void router_impl::register_endpoint(std::shared_ptr<endpoint_base> new_endpoint)
{
    VYRO_ASSERT("idle" == get_state());
    VYRO_ASSERT(new_endpoint);
    VYRO_LOG_DEV("router", "registering new endpoint: %p: %s\n", static_cast<void*>(new_endpoint.get()),
                 new_endpoint->endpoint_name().c_str());
    auto queue = new_endpoint->message_queue();
    // Keeps the endpoint's queue from getting processing jobs until start-up starts the endpoint;
    // enqueue_processing_job ignores a queue that is not started.
    if (queue)
        queue->stop();
    guard_t guard(m_endpoints_lock, false);
    m_endpoints.push_back(std::move(new_endpoint));
}

// Registers all routes, then activates, then starts the endpoints and waits for them, and only
// then releases the held-back messages. Activating before the routes exist would answer early
// messages with NO_SUCH_PATH.
void router_impl::perform_startup()
{
    VYRO_ASSERT("idle" == get_state());
    // Added on each start-up because shutdown empties the endpoint list. Being the last one
    // registered, it is the first one stopped.
    register_endpoint(std::make_shared<router_endpoint>(this));

    std::list<std::shared_ptr<endpoint_base>> endpoints;
    {
        guard_t guard(m_endpoints_lock, false);
        // Works on a copy so that the spin lock is not held while register_routes runs endpoint
        // code.
        endpoints = m_endpoints;
    }
    for (const auto& endpoint : endpoints) {
        VYRO_LOG_INFO("router", "calling register_routes() for %s\n", endpoint->endpoint_name().c_str());
        endpoint->register_routes();
    }
    {
        guard_t guard(m_startup_messages_lock, false);
        m_state.send_event("activate");
        m_phase.store(phase_active);
    }

    auto lifecycler = endpoint_lifecycler::create_with_request(nullptr);
    for (const auto& endpoint : endpoints) {
        VYRO_LOG_INFO("router", "starting %s\n", endpoint->endpoint_name().c_str());
        lifecycler->start_endpoint(endpoint);
    }
    VYRO_LOG_INFO("router", "waiting for endpoints to finish starting...\n");
    lifecycler->wait_for_endpoints();
    VYRO_LOG_INFO("router", "all endpoints have now started...\n");
    process_startup_messages();
}

// Takes one request at a time and sends it with the lock released, since sending can run callbacks
// and may need the lock itself. The router is already active, so a new message is routed at once
// and may overtake one that is still held.
void router_impl::process_startup_messages()
{
    for (;;) {
        std::shared_ptr<request> held;
        {
            guard_t guard(m_startup_messages_lock, false);
            if (m_startup_messages.empty())
                return;
            held = m_startup_messages.front();
            m_startup_messages.pop_front();
        }
        VYRO_LOG_DEBUG("router", "Sending delayed message to >%s<\n", held->message().path().c_str());
        auto* impl = dynamic_cast<request_impl*>(held.get());
        if (impl && impl->has_future())
            send_request(held);
        else if (impl)
            send_message(held->message(), impl->callback());
    }
}

void router_impl::perform_shutdown()
{
    std::list<std::shared_ptr<endpoint_base>> endpoints;
    {
        guard_t guard(m_endpoints_lock, false);
        endpoints = m_endpoints;
    }
    // Endpoints stop in the reverse order of registration, so a later one can still use those
    // registered before it. The router stays active meanwhile, and messages sent while stopping
    // are still routed.
    endpoints.reverse();

    auto lifecycler = endpoint_lifecycler::create_with_request(nullptr);
    for (const auto& endpoint : endpoints) {
        VYRO_LOG_INFO("router", "stopping %s\n", endpoint->endpoint_name().c_str());
        lifecycler->stop_endpoint(endpoint);
    }
    VYRO_LOG_INFO("router", "waiting for endpoints to finish stopping...\n");
    const auto late = lifecycler->wait_for_endpoints_with_timeout(m_config.endpoint_stop_timeout);
    VYRO_LOG_INFO("router", "all endpoints have now stopped...\n");
    for (const auto& endpoint : late) {
        VYRO_LOG_WARNING("router", "WARNING: %s did not transition to STOPPED in due time!\n",
                         endpoint->endpoint_name().c_str());
        // Nobody will answer what such an endpoint still holds, its stop
        // request included: cancelling completes them (and so finishes the stop).
        if (auto queue = std::dynamic_pointer_cast<message_queue_impl>(endpoint->message_queue()))
            queue->cancel_all_requests(shutting_down);
    }

    {
        guard_t guard(m_startup_messages_lock, false);
        m_state.send_event("shutdown");
        // Only the active state has a "shutdown" transition. On a core that never started the
        // state does not become "down", and the phase then stays in step with it.
        if (m_state.current_state_name() == "down")
            m_phase.store(phase_down);
    }
    clear_message_queue();

    {
        guard_t guard(m_endpoints_lock, false);
        endpoints.clear();
        // Empties the member list, so endpoints must be registered again before the next start-up.
        endpoints.swap(m_endpoints);
    }
    // All routes are removed before the first wait, so no endpoint gets new routed requests while
    // another is being waited for. The timeout applies to each endpoint in turn: three busy ones
    // can take three times as long.
    for (const auto& endpoint : endpoints)
        endpoint->unregister_routes();
    for (const auto& endpoint : endpoints) {
        if (endpoint->wait_until_idle_for(m_config.queue_idle_timeout))
            continue;
        VYRO_LOG_WARNING("router", "WARNING: %s still has requests after shutdown; cancelling them\n",
                         endpoint->endpoint_name().c_str());
        if (auto queue = std::dynamic_pointer_cast<message_queue_impl>(endpoint->message_queue()))
            queue->cancel_all_requests(shutting_down);
    }
}

// The list is swapped out so that unregister_all runs without the list's lock. One queue that
// throws does not keep the others from being unregistered. m_made_queues is left alone, so the
// destructor can still detach queues that live on.
void router_impl::clear_message_queue()
{
    message_queue_list queues;
    {
        vyro::util::writer_lock_guard guard(m_message_queues);
        queues.swap(m_message_queues);
    }
    for (const auto& queue : queues) {
        try {
            queue->unregister_all();
        } catch (const std::exception& e) {
            VYRO_LOG_WARNING("router", "unregistering queue %s failed: %s\n", queue->queue_name().c_str(), e.what());
        }
    }
}

void router_impl::perform_reset()
{
    guard_t guard(m_startup_messages_lock, false);
    m_state.reset();
    m_state.send_event("reset");
    // From here on messages are held back again until the next start-up. Changed under the same
    // lock as the state, so _hold_or_cancel cannot see one without the other.
    m_phase.store(phase_idle);
}

void router_impl::start_watching(std::shared_ptr<request> request) { m_watchdog.watch(std::move(request)); }

void router_impl::stop_watching(std::shared_ptr<request> request) { m_watchdog.unwatch(std::move(request)); }

}  // namespace vyro::router
