#pragma once
// The one implementation of future_result; made by the router's post.

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "vyro/router/future_result.hpp"

namespace vyro::router {

class future_result_impl : public future_result {
public:
    future_result_impl() = default;
    ~future_result_impl() override;

    std::shared_ptr<request> result() override;
    bool wait_for(std::chrono::milliseconds timeout) override;
    bool has_result() override;

    // The first result wins; a later one is logged (level 2) and ignored.
    void set_result(std::shared_ptr<request> result);
    // Sets the future to a new completed request (verb SET, the message's
    // path) carrying `code` and `what`. The future must be owned by a
    // shared pointer.
    void set_failed_result(const vyro::protocol::Message& message, vyro::protocol::Result_Code code,
                           const std::string& what);
    // Keeps `request` alive as long as the future.
    void add_companion_request(std::shared_ptr<request> request);

private:
    std::mutex m_companion_mutex;
    std::list<std::shared_ptr<request>> m_companion_requests;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::shared_ptr<request> m_result;
};

}  // namespace vyro::router
