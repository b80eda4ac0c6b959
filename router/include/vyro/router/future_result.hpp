#pragma once
// What a post returns: the completed request, once there is one.
//
// The future is set exactly once, by the first completion of a request
// attached to it (later ones are logged and ignored) or by the router when
// the post fails before routing (the result then carries the code and text
// of the failure). result() blocks without limit; wait_for and has_result do
// not block beyond their time-out. Any thread.

#include <chrono>
#include <memory>

#include "vyro/router/request.hpp"
#include "vyro/util/shared_object.hpp"

namespace vyro::router {

class future_result : public vyro::util::shared_object<future_result> {
public:
    ~future_result() override = default;

    // Never empty.
    virtual std::shared_ptr<request> result() = 0;
    // True when the future is set, at once or within `timeout` (0 or less:
    // no waiting).
    virtual bool wait_for(std::chrono::milliseconds timeout) = 0;
    virtual bool has_result() = 0;

protected:
    future_result() = default;
};

}  // namespace vyro::router
