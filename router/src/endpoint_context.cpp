/*
 * Guards the way from a route to its message queue, so that no request slips into the queue once
 * the route is cancelled. Pushes share the context's lock while they check the state and enqueue;
 * cancellation takes it exclusively to change the state, then sweeps the queue by token. The key
 * checks for the payload table stand apart from this.
 */
#include "endpoint_context.hpp"

#include "message_queue_impl.hpp"
#include "vyro/kit/assert.hpp"
#include "vyro/kit/logger.hpp"

namespace vyro::router {

endpoint_context::~endpoint_context() = default;

bool endpoint_context::push_request(std::shared_ptr<request> request, std::chrono::milliseconds* deferred,
                                    std::shared_ptr<message_queue_impl>* run_here)
{
    auto* queue = dynamic_cast<message_queue_impl*>(m_message_queue.get());
    // Taken before the lock because the pause may sleep, and a sleeping reader would hold up
    // cancel_requests.
    if (queue)
        queue->throttle_push(deferred);
    bool refused = false;
    bool result = false;
    {
        vyro::util::reader_lock_guard guard(*this);
        if (m_route_state != route_accepting || !queue)
            refused = true;
        else
            result = queue->enqueue_request(request, run_here);
    }
    // Completed after the lock is released, so nothing the completion sets off runs under it. A
    // route without a usable queue ends here too.
    if (refused) {
        VYRO_LOG_WARNING("router", "Message was sent to a non-idle or non-processing endpoint!\n");
        request->complete_with_error(vyro::protocol::Result_Code_CANCELLED, "endpoint was unregistered.");
        return false;
    }
    return result;
}

void endpoint_context::finalize_request(std::shared_ptr<request> request)
{
    if (auto* queue = dynamic_cast<message_queue_impl*>(m_message_queue.get()))
        queue->finalize_request(std::move(request));
}

void endpoint_context::cancel_requests()
{
    {
        // Waits for pushes already past the state check; later ones are refused.
        vyro::util::writer_lock_guard guard(*this);
        m_route_state = route_cancelled;
    }
    // Must follow the state change: swept first, the queue could still receive a request from a
    // push that had seen the route accepting.
    if (auto* queue = dynamic_cast<message_queue_impl*>(m_message_queue.get()))
        queue->cancel_requests_by_registration_token(m_token);
}

bool payload_table::is_valid_key(vyro::protocol::Message_Verb verb, const std::string& path)
{
    using V = vyro::protocol::Message_Verb;
    switch (verb) {
    case V::Message_Verb_GET:
    case V::Message_Verb_SET:
    case V::Message_Verb_REMOVE:
    case V::Message_Verb_BROADCAST:
    case V::Message_Verb_SUBSCRIBE:
    case V::Message_Verb_UNSUBSCRIBE:
        return !path.empty();
    default:
        return false;
    }
}

payload_table::key_t payload_table::to_key(vyro::protocol::Message_Verb verb, const std::string& path)
{
    VYRO_ASSERT(is_valid_key(verb, path));
    return {verb, path};
}

}  // namespace vyro::router
