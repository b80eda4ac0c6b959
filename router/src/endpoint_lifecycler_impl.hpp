/*
 * Keeps what is needed to start and stop endpoints and to wait for those still pending: the
 * request given at construction, a list of pending endpoints, and a mutex with a condition
 * variable. Endpoints come in as shared pointers, and the wait with a timeout hands a list of them
 * back.
 */
#pragma once
// The one implementation of endpoint_lifecycler.

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>

#include "vyro/router/endpoint_lifecycler.hpp"

namespace vyro::router {

class endpoint_lifecycler_impl : public endpoint_lifecycler {
public:
    explicit endpoint_lifecycler_impl(std::shared_ptr<request> request);
    ~endpoint_lifecycler_impl() override;

    void start_endpoint(std::shared_ptr<endpoint_base> endpoint) override;
    void stop_endpoint(std::shared_ptr<endpoint_base> endpoint) override;
    void wait_for_endpoints() override;
    std::list<std::shared_ptr<endpoint_base>> wait_for_endpoints_with_timeout(
        std::chrono::milliseconds timeout) override;
    request::status wait_all(std::function<void()> callback) override;

    // These two are static and get only the endpoint, so they have no instance whose
    // m_pending_endpoints they could use.
    static void start_endpoint_now(std::shared_ptr<endpoint_base> endpoint);
    static void stop_endpoint_now(std::shared_ptr<endpoint_base> endpoint);

private:
    void _begin(const std::shared_ptr<endpoint_base>& endpoint, bool starting);
    void _finished(const std::shared_ptr<endpoint_base>& endpoint);
    void _wait_all(std::function<void()> callback, std::shared_ptr<endpoint_lifecycler> self);

    std::shared_ptr<request> m_request;
    std::list<std::shared_ptr<endpoint_base>> m_pending_endpoints;
    std::mutex m_mutex;
    std::condition_variable m_condition;
};

}  // namespace vyro::router
