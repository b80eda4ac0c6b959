#pragma once
// The one implementation of request.
//
// Ownership: the request holds its route context and its queue, refers to
// its future weakly, and is held by whoever routes it, by its queue until
// finalized, by the callback job until the callback has run, by a future and
// by the watchdog while watched. The callback is cleared once it has run.

#include <memory>
#include <mutex>
#include <string>

#include "vyro/router/future_result.hpp"
#include "vyro/router/message_queue.hpp"
#include "vyro/router/request.hpp"
#include "vyro/util/rw_lockable.hpp"

namespace vyro::router {

class endpoint_context;

class request_impl : public request, public vyro::util::rw_lockable {
public:
    request_impl(std::shared_ptr<endpoint_context> context, vyro::protocol::Message message,
                 completion_callback_t callback);
    // A direct request: verb SET and `path`, nothing else set.
    request_impl(const std::string& path, handler_t handler, completion_callback_t callback);
    request_impl(const vyro::protocol::Message& message, handler_t handler, completion_callback_t callback);
    // Neither handler nor context.
    request_impl(const vyro::protocol::Message& message, completion_callback_t callback);
    ~request_impl() override;

    // Marks the calling thread as inside a send (see send_options): a
    // completion there posts its callback even when the request asks for
    // the completing thread. Nests.
    class sending_scope {
    public:
        sending_scope();
        ~sending_scope();
        sending_scope(const sending_scope&) = delete;
        sending_scope& operator=(const sending_scope&) = delete;
    };

    static std::shared_ptr<request> create_request(std::shared_ptr<endpoint_context> context,
                                                   const vyro::protocol::Message& message,
                                                   const completion_callback_t& callback);
    static std::shared_ptr<request> create_request(const vyro::protocol::Message& message, handler_t handler,
                                                   const completion_callback_t& callback);
    static std::shared_ptr<request> create_direct_request(const std::string& path, handler_t handler,
                                                          const completion_callback_t& callback);

    std::string uid() const override;
    const vyro::protocol::Message& message() const override;
    handler_t endpoint_handler() const override;
    registration_token_t endpoint_token() const override;
    bool is_get() const override;
    bool is_set() const override;
    bool is_remove() const override;
    bool is_subscribe() const override;
    bool is_broadcast() const override;
    std::string path() const override;
    bool unpack_payload(google::protobuf::Message* target) const override;
    void unpack_payload_or_throw(google::protobuf::Message* target) const override;
    const google::protobuf::Any& payload() const override;
    std::string description() const override;
    std::optional<std::uint32_t> sender_user() const override;

    status complete_with_payload(const google::protobuf::Message& payload) override;
    status complete_with_success() override;
    status complete_with_error(vyro::protocol::Result_Code code, const std::string& what) override;
    status complete_with_request(std::shared_ptr<request> other) override;
    status complete_with_message(vyro::protocol::Message& answer) override;
    status complete_later() override;
    status complete_later_process_next() override;
    status complete_by_forwarding_to(const std::string& path, const google::protobuf::Message* payload) override;
    void forward_to(const std::string& path, const google::protobuf::Message* payload) override;

    // The envelope as bytes, taken under the request's guard: a completion
    // on another thread rewrites the result and payload, and a serialiser
    // that saw the old sizes would write past its buffer.
    bool serialize_message(std::string* bytes) const;
    // A copy of the envelope, taken under the guard likewise.
    vyro::protocol::Message message_copy() const;

    bool is_success() const override;
    bool has_been_completed() const override;
    vyro::protocol::Result_Code result_code() const override;
    std::string result_what() const override;

    // Before the request is shared with another thread.
    void set_sender_user(std::optional<std::uint32_t> user);
    void set_endpoint(std::shared_ptr<endpoint_context> context);
    // Joins the queue that holds the request from now on, unless it has
    // completed already: then false, and the queue must not keep it. Taken
    // under the guard that completion sets the result under, so that of a
    // push and a completion whichever comes second finalizes: a completion
    // that came first finds no queue and is refused here, one that comes
    // later finds the queue and finalizes on it.
    bool join_message_queue(std::shared_ptr<message_queue> queue);
    std::shared_ptr<message_queue> get_message_queue() const;
    void attach_to_future_result(std::shared_ptr<future_result> future);
    bool has_future() const;
    // The attached future while it lives; empty otherwise.
    std::shared_ptr<future_result> attached_future() const;
    completion_callback_t callback() const;
    // The callback runs on the completing thread (send_options).
    void set_callback_on_completing_thread();
    // Runs the callback once: it is taken out of the request.
    void invoke_callback();
    void clear_callback();
    void start_watchdog();
    void stop_watchdog();

    // Completes the request FAULTED, `out_of_memory_text`, as the server's
    // own failure when memory ran out serving it, without allocating: the
    // result is made with the request. What then hands the answer on copes
    // with a failed allocation itself. Never throws.
    status complete_out_of_memory() noexcept;
    static const char* const out_of_memory_text;

private:
    void _assign_id();
    vyro::protocol::Result_Code _code() const;
    // The completion rules; `payload`, when given, replaces the envelope's
    // payload only when this completion is the one that counts.
    status _complete(vyro::protocol::Result_Code code, const std::string& what, const google::protobuf::Any* payload);
    // With the result set: the request leaves its queue, and its callback and
    // future are told.
    status _completed(vyro::protocol::Result_Code code, const std::string& what, std::shared_ptr<message_queue> queue);
    static std::unique_ptr<vyro::protocol::Result> _make_out_of_memory_result();

    vyro::protocol::Message m_message;
    // The result complete_out_of_memory() puts in place, made while memory
    // was there; dropped once the request completes.
    std::unique_ptr<vyro::protocol::Result> m_out_of_memory_result = _make_out_of_memory_result();
    handler_t m_handler;
    std::shared_ptr<endpoint_context> m_endpoint_context;
    std::shared_ptr<message_queue> m_message_queue;
    completion_callback_t m_callback;
    std::weak_ptr<future_result> m_future;
    bool m_callback_on_completing_thread = false;
    std::optional<std::uint32_t> m_sender_user;
    // Guards m_message_queue, m_callback and m_future, which threads other
    // than the request's owner read (completion, callback job). Taken after
    // the request's guard where both are held.
    mutable std::mutex m_fields_mutex;
};

}  // namespace vyro::router
