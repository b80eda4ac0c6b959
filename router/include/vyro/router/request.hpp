#pragma once
// A routed request: one envelope in flight, and the types the router's
// classes share (tokens, handler and callback signatures).
//
// Handlers receive requests as std::shared_ptr<request> and end them through
// one of the complete_* operations, at once or later (after complete_later or
// complete_later_process_next). Every completion ends in complete_with_error,
// the single place that writes the result:
//   - the first completion wins; a later one is ignored (a cancellation, or
//     any completion of a broadcast, silently; anything else with a warning);
//   - a completion with code INVALID (0) counts as FAULTED, so that a peer's
//     answer without a code can never leave a request open;
//   - completion releases the request from its message queue, posts the
//     sender's callback to the "router callback" queue (never run on the
//     completing thread, unless the sender asked for that with
//     send_options, router.hpp) and fills the post's future result.
// Completion may happen on any thread. Accessors take no lock.
//
// Unpacking: unpack_payload answers false for a request whose result is an
// error; unpack_payload_or_throw throws request_unpack_exception instead.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>

#include "vyro/protocol/message.pb.h"
#include "vyro/util/shared_object.hpp"

namespace vyro::router {

class request;

using registration_token_t = std::uint32_t;
constexpr registration_token_t invalid_registration_token = 0;

using payload_template_t = std::shared_ptr<google::protobuf::Message>;
using connection_callback_t = std::function<void(bool)>;
using completion_callback_t = std::function<void(std::shared_ptr<request>)>;

class request_unpack_exception : public std::runtime_error {
public:
    explicit request_unpack_exception(const std::string& what) : std::runtime_error(what) {}
};

class request : public vyro::util::shared_object<request> {
public:
    // What a handler tells its message queue.
    enum class status : int {
        completed = 42,              // done; the queue goes on
        later = 7776,                // completed later; the queue waits for it
        later_process_next = 10958,  // completed later; the queue goes on meanwhile
    };
    using handler_t = std::function<status(std::shared_ptr<request>)>;

    ~request() override = default;

    // The envelope's msg_id (never empty).
    virtual std::string uid() const = 0;
    virtual const vyro::protocol::Message& message() const = 0;
    virtual handler_t endpoint_handler() const = 0;
    // The token of the route the request was matched to; 0 without one.
    virtual registration_token_t endpoint_token() const = 0;
    virtual bool is_get() const = 0;
    virtual bool is_set() const = 0;
    virtual bool is_remove() const = 0;
    virtual bool is_subscribe() const = 0;
    virtual bool is_broadcast() const = 0;
    virtual std::string path() const = 0;
    virtual bool unpack_payload(google::protobuf::Message* target) const = 0;
    // Throws request_unpack_exception: "Request status is not OK!" or
    // "Wrong payload format!".
    virtual void unpack_payload_or_throw(google::protobuf::Message* target) const = 0;
    virtual const google::protobuf::Any& payload() const = 0;
    // "[<VERB> <path>]"; "[request]" when memory runs out (never throws
    // std::bad_alloc: log lines on a request's way name it).
    virtual std::string description() const = 0;
    // The user whose client sent the message (send_options::sender_user);
    // empty for a message of this process.
    virtual std::optional<std::uint32_t> sender_user() const = 0;

    virtual status complete_with_payload(const google::protobuf::Message& payload) = 0;
    virtual status complete_with_success() = 0;
    virtual status complete_with_error(vyro::protocol::Result_Code code, const std::string& what) = 0;
    // Takes the other request's payload, code and text.
    virtual status complete_with_request(std::shared_ptr<request> other) = 0;
    // Takes the answer envelope's payload, code and text.
    virtual status complete_with_message(vyro::protocol::Message& answer) = 0;
    virtual status complete_later() = 0;
    virtual status complete_later_process_next() = 0;
    // forward_to, then complete_later_process_next.
    virtual status complete_by_forwarding_to(const std::string& path, const google::protobuf::Message* payload) = 0;
    // Sends a copy of this request (same verb) to `path` with `payload`, which
    // must be a google.protobuf.Any or null (this request's payload), and
    // completes this request with the answer. The forwarded request refers to
    // this one weakly: a request released meanwhile is not completed.
    virtual void forward_to(const std::string& path, const google::protobuf::Message* payload) = 0;

    virtual bool is_success() const = 0;
    virtual bool has_been_completed() const = 0;
    virtual vyro::protocol::Result_Code result_code() const = 0;
    virtual std::string result_what() const = 0;

protected:
    request() = default;
};

using handler_t = request::handler_t;

}  // namespace vyro::router
