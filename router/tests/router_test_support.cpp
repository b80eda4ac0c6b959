/*
 * Lets router tests wait for asynchronous completions and run against a fresh router. A collector
 * records completed requests under a mutex and wakes its waiters, while the fixture creates the
 * router singleton before a test and destroys it afterwards. The handler factories supply
 * endpoints with ready-made answers.
 */
#include "router_test_support.hpp"

namespace vyro::router::testing {

completion_callback_t collector::callback()
{
    // Captures a bare this, so the collector must outlive every request that may still call it.
    return [this](std::shared_ptr<request> request) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(std::move(request));
        m_condition.notify_all();
    };
}

bool collector::wait_for_count(std::size_t count, milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is tested before sleeping, so earlier arrivals count; false means the timeout
    // passed.
    return m_condition.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
}

std::vector<std::shared_ptr<request>> collector::requests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::size_t collector::size()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

config test_config()
{
    config configuration;
    configuration.worker_count = 4;
    configuration.endpoint_stop_timeout = milliseconds(5000);
    configuration.queue_idle_timeout = milliseconds(5000);
    return configuration;
}

void router_test::SetUp() { vyro::util::singleton<router>::create_singleton(std::string("tests"), m_config); }

void router_test::TearDown()
{
    // A test may already have shut the router down itself.
    if (the_router().get_state() == "active")
        the_router().perform_shutdown();
    vyro::util::singleton<router>::destroy_singleton();
}

std::shared_ptr<test_endpoint> router_test::add_endpoint(const std::string& name,
                                                         std::function<void(test_endpoint&)> routes)
{
    auto endpoint = std::make_shared<test_endpoint>(name);
    endpoint->routes = std::move(routes);
    the_router().register_endpoint(endpoint);
    return endpoint;
}

handler_t succeed()
{
    return [](std::shared_ptr<request> request) { return request->complete_with_success(); };
}

handler_t answer_with(const google::protobuf::Message& payload)
{
    // New() keeps the concrete message type, and the handler's copy does not depend on the
    // caller's payload staying alive.
    std::shared_ptr<google::protobuf::Message> copy(payload.New());
    copy->CopyFrom(payload);
    return [copy](std::shared_ptr<request> request) { return request->complete_with_payload(*copy); };
}

}  // namespace vyro::router::testing
