/*
 * Starts and stops endpoints and lets a caller wait until they are done. For each endpoint that
 * takes the event, a request is pushed to the endpoint's own queue and the endpoint is listed as
 * pending; the request's completion moves the endpoint to its final state, takes it off the list
 * and wakes the waiters. Waiting can block the caller, with or without a bound, or be moved to
 * another thread by wait_all. The mutex guards the pending list, and the condition signals its
 * changes.
 */
#include "endpoint_lifecycler_impl.hpp"

#include "request_impl.hpp"
#include "vyro/kit/assert.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/util/dispatch.hpp"

namespace vyro::router {

std::shared_ptr<endpoint_lifecycler> endpoint_lifecycler::create_with_request(std::shared_ptr<request> request)
{
    return std::make_shared<endpoint_lifecycler_impl>(std::move(request));
}

void endpoint_lifecycler::start_endpoint_now(std::shared_ptr<endpoint_base> endpoint)
{
    endpoint_lifecycler_impl::start_endpoint_now(std::move(endpoint));
}

void endpoint_lifecycler::stop_endpoint_now(std::shared_ptr<endpoint_base> endpoint)
{
    endpoint_lifecycler_impl::stop_endpoint_now(std::move(endpoint));
}

// The request is the one wait_all answers for. It may be null when the lifecycler just starts,
// stops and waits, as in start_endpoint_now.
endpoint_lifecycler_impl::endpoint_lifecycler_impl(std::shared_ptr<request> request) : m_request(std::move(request)) {}

endpoint_lifecycler_impl::~endpoint_lifecycler_impl() = default;

void endpoint_lifecycler_impl::start_endpoint(std::shared_ptr<endpoint_base> endpoint)
{
    VYRO_ASSERT(endpoint);
    _begin(endpoint, true);
}

void endpoint_lifecycler_impl::stop_endpoint(std::shared_ptr<endpoint_base> endpoint)
{
    VYRO_ASSERT(endpoint);
    _begin(endpoint, false);
}

void endpoint_lifecycler_impl::_begin(const std::shared_ptr<endpoint_base>& endpoint, bool starting)
{
    // An endpoint that does not take the event is not listed, so a later wait does not count it.
    if (!(starting ? endpoint->start() : endpoint->stop()))
        return;
    std::shared_ptr<request> lifecycle_request;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Listed before the push, because the completion may come at once and has to find the
        // entry to remove.
        m_pending_endpoints.push_back(endpoint);
        handler_t handler = [endpoint, starting](std::shared_ptr<request> request) {
            return starting ? endpoint->on_start(std::move(request)) : endpoint->on_stop(std::move(request));
        };
        // The completion holds the endpoint and refers to the lifecycler
        // weakly: a waiter that gave up may have released it.
        std::weak_ptr<endpoint_lifecycler> weak_self = weak_from_this();
        // The final event is sent before _finished, so a waiter that wakes already sees "started"
        // or "stopped"; the assertions in the *_now functions rely on this order. The request's
        // result is not examined, so a failed start also ends the wait.
        completion_callback_t callback = [endpoint, starting, weak_self](std::shared_ptr<request>) {
            if (starting) {
                VYRO_LOG_INFO("router", "started %s\n", endpoint->endpoint_name().c_str());
                endpoint->started();
            } else {
                endpoint->stopped();
            }
            if (auto self = weak_self.lock())
                static_cast<endpoint_lifecycler_impl*>(self.get())->_finished(endpoint);
        };
        lifecycle_request = request_impl::create_direct_request(
            (starting ? "start:" : "stop:") + endpoint->endpoint_name(), std::move(handler), std::move(callback));
    }
    // Pushed without the lifecycler's mutex: a refused push completes at once.
    endpoint->push_request(std::move(lifecycle_request));
}

void endpoint_lifecycler_impl::_finished(const std::shared_ptr<endpoint_base>& endpoint)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending_endpoints.remove(endpoint);
    m_condition.notify_all();
}

void endpoint_lifecycler_impl::wait_for_endpoints() { wait_for_endpoints_with_timeout(std::chrono::milliseconds(0)); }

std::list<std::shared_ptr<endpoint_base>> endpoint_lifecycler_impl::wait_for_endpoints_with_timeout(
    std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Zero or less means no bound, which is how wait_for_endpoints calls it.
    if (timeout.count() <= 0) {
        // The list is tested again after each wake-up, since a wake-up may be spurious or come
        // from one endpoint of several. With three pending, the loop waits until the third has
        // finished.
        while (!m_pending_endpoints.empty()) {
            VYRO_LOG_INFO("router", "waiting for endpoints to finish up: ep left: %d\n",
                          static_cast<int>(m_pending_endpoints.size()));
            for (const auto& endpoint : m_pending_endpoints)
                VYRO_LOG_INFO("router", " pending endpoint to finish up: %s\n", endpoint->endpoint_name().c_str());
            m_condition.wait(lock);
            VYRO_LOG_INFO("router", "woke up from waiting for endpoints to finish up: ep left: %d\n",
                          static_cast<int>(m_pending_endpoints.size()));
        }
        VYRO_LOG_INFO("router", "done waiting...\n");
    } else {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The list is tested before sleeping, so nothing pending returns at once. With 5000 ms and
        // one endpoint stuck, the wait ends at the deadline, and the steady clock keeps it
        // unaffected by changes of the system time.
        m_condition.wait_until(lock, deadline, [this] { return m_pending_endpoints.empty(); });
    }
    // A copy made under the mutex: empty means all finished, otherwise it names those still
    // pending. These are not cancelled and may finish later.
    return m_pending_endpoints;
}

request::status endpoint_lifecycler_impl::wait_all(std::function<void()> callback)
{
    VYRO_ASSERT(m_request);
    // Holds the lifecycler until the wait is over. Without it the completions could find their
    // weak pointer expired and nobody would wake the waiter.
    std::shared_ptr<endpoint_lifecycler> self = shared_from_this();
    // The wait blocks, so it runs on another thread and the handler returns at once. Completing
    // m_request is left to the callback, as _wait_all does not do it.
    vyro::util::dp_async([this, callback, self] { _wait_all(callback, self); });
    return m_request->complete_later_process_next();
}

void endpoint_lifecycler_impl::_wait_all(std::function<void()> callback, std::shared_ptr<endpoint_lifecycler>)
{
    VYRO_LOG_INFO("router", "lifecycler waiting on endpoints...\n");
    wait_for_endpoints();
    VYRO_LOG_INFO("router", "lifecycler done waiting on endpoints...\n");
    if (callback) {
        VYRO_LOG_INFO("router", "lifecycler invoking callback...\n");
        callback();
    }
}

void endpoint_lifecycler_impl::start_endpoint_now(std::shared_ptr<endpoint_base> endpoint)
{
    const std::string state = endpoint->state_name();
    // An endpoint in any other state, such as one already started or on its way, is left alone
    // without waiting for it.
    if (state != "init" && state != "stopped")
        return;
    // It has to be owned by a shared_ptr: the completion reaches it through weak_from_this, and
    // without an owner the wait below would not be woken.
    auto lifecycler = std::make_shared<endpoint_lifecycler_impl>(nullptr);
    lifecycler->start_endpoint(endpoint);
    lifecycler->wait_for_endpoints();
    VYRO_ASSERT("started" == endpoint->state_name());
}

void endpoint_lifecycler_impl::stop_endpoint_now(std::shared_ptr<endpoint_base> endpoint)
{
    // Just a started endpoint is stopped; one still starting is left as it is, and the call
    // returns at once.
    if (endpoint->state_name() != "started")
        return;
    auto lifecycler = std::make_shared<endpoint_lifecycler_impl>(nullptr);
    lifecycler->stop_endpoint(endpoint);
    lifecycler->wait_for_endpoints();
    VYRO_ASSERT("stopped" == endpoint->state_name());
}

}  // namespace vyro::router
