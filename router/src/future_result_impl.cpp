/*
 * Lets threads wait for a request's result that another thread sets once. The waits and set_result
 * share m_mutex and m_condition, and a non-null m_result is what marks the future as done.
 */
#include "future_result_impl.hpp"

#include "request_impl.hpp"
#include "vyro/kit/logger.hpp"

namespace vyro::router {

future_result_impl::~future_result_impl() = default;

std::shared_ptr<request> future_result_impl::result()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate covers a result set before the wait began as well as spurious wakeups. There
    // is no time limit here.
    m_condition.wait(lock, [this] { return m_result != nullptr; });
    return m_result;
}

bool future_result_impl::wait_for(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Zero or less only polls, which is how has_result asks.
    if (timeout.count() <= 0)
        return m_result != nullptr;
    // A fixed deadline, so wakeups without a result do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    return m_condition.wait_until(lock, deadline, [this] { return m_result != nullptr; });
}

bool future_result_impl::has_result() { return wait_for(std::chrono::milliseconds(0)); }

void future_result_impl::set_result(std::shared_ptr<request> result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_result) {
        VYRO_LOG_WARNING("router", "trying to set result to a future_result twice - are you trying to get results from "
                                   "BROADCASTs?\n");
        return;
    }
    m_result = std::move(result);
    m_condition.notify_all();
}

void future_result_impl::set_failed_result(const vyro::protocol::Message& message, vyro::protocol::Result_Code code,
                                           const std::string& what)
{
    auto failed = std::make_shared<request_impl>(message.path(), handler_t(), completion_callback_t());
    // Attached before it is completed, so that the completion has a future to reach.
    failed->attach_to_future_result(shared_from_this());
    std::shared_ptr<request> as_request = failed;
    as_request->complete_with_error(code, what);
}

void future_result_impl::add_companion_request(std::shared_ptr<request> request)
{
    // A mutex of its own keeps this apart from threads waiting for the result.
    std::lock_guard<std::mutex> lock(m_companion_mutex);
    m_companion_requests.push_back(std::move(request));
}

}  // namespace vyro::router
