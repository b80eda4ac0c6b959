#pragma once
// Helpers of the router tests: a router per test, a collector of
// completion callbacks and a configurable endpoint.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vyro/testing/log_capture.hpp"
#include "vyro/router/endpoint_base.hpp"
#include "vyro/router/router.hpp"

namespace vyro::router::testing {

using std::chrono::milliseconds;
constexpr milliseconds generous{10000};

using vyro::testing::log_capture;

// Completed requests handed to callbacks, in the order they arrived.
class collector {
public:
    completion_callback_t callback();
    bool wait_for_count(std::size_t count, milliseconds timeout = generous);
    std::vector<std::shared_ptr<request>> requests();
    std::size_t size();

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::vector<std::shared_ptr<request>> m_requests;
};

// The pauses a queue took, in order.
class pause_record {
public:
    using pause = std::pair<std::size_t, milliseconds>;

    // For message_queue_impl::observe_pauses.
    std::function<void(std::size_t, milliseconds)> observer()
    {
        return [this](std::size_t waiting, milliseconds pause) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pauses.emplace_back(waiting, pause);
        };
    }
    std::vector<pause> pauses() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pauses;
    }
    milliseconds total() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        milliseconds sum{0};
        for (const auto& p : m_pauses)
            sum += p.second;
        return sum;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pauses.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<pause> m_pauses;
};

// An endpoint whose routes and start/stop work come from the test.
class test_endpoint : public endpoint_base {
public:
    explicit test_endpoint(const std::string& name, queue_ptr queue = nullptr) : endpoint_base(name, std::move(queue))
    {
    }

    std::function<void(test_endpoint&)> routes;
    handler_t start_work;
    handler_t stop_work;

    void on_register() override
    {
        if (routes)
            routes(*this);
    }
    request::status on_start(std::shared_ptr<request> request) override
    {
        return start_work ? start_work(request) : endpoint_base::on_start(request);
    }
    request::status on_stop(std::shared_ptr<request> request) override
    {
        return stop_work ? stop_work(request) : endpoint_base::on_stop(request);
    }
};

config test_config();

// A router singleton for the test's lifetime ("tests" as origin).
class router_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    router& the_router() { return *vyro::util::singleton<router>::instance(); }
    std::shared_ptr<test_endpoint> add_endpoint(const std::string& name, std::function<void(test_endpoint&)> routes);
    // The same, already started (through a router start-up).
    void start_router() { the_router().perform_startup(); }

    log_capture m_log;
    config m_config = test_config();
};

handler_t succeed();
handler_t answer_with(const google::protobuf::Message& payload);

}  // namespace vyro::router::testing
