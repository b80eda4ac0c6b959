#include "message_queue_impl.hpp"

#include <algorithm>
#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <vector>

#include "request_impl.hpp"
#include "router_impl.hpp"
#include "vyro/kit/assert.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/util/problem_reports.hpp"

namespace vyro::router {

namespace {

using vyro::protocol::Result_Code_CANCELLED;
using vyro::protocol::Result_Code_FAULTED;
using vyro::protocol::Result_Code_INVALID_ARG;

}  // namespace

message_queue_impl::message_queue_impl(router_impl* router, const std::string& name) : m_router(router), m_name(name) {}

message_queue_impl::~message_queue_impl()
{
    try {
        unregister_all();
    } catch (const std::exception& e) {
        VYRO_LOG_WARNING("router", "Q(%s): unregistering on destruction failed: %s\n", m_name.c_str(), e.what());
    }
}

registration_token_t message_queue_impl::register_handler(vyro::protocol::Message_Verb verb, const std::string& path,
                                                          handler_t handler, payload_template_t payload)
{
    router_impl* router = nullptr;
    {
        vyro::util::reader_lock_guard guard(*this);
        router = m_router;
    }
    if (!router)
        return invalid_registration_token;
    const registration_token_t token =
        router->register_handler(shared_from_this(), verb, path, std::move(handler), std::move(payload));
    if (token != invalid_registration_token) {
        vyro::util::writer_lock_guard guard(*this);
        _record_token(token);
        VYRO_LOG_DEBUG("router", "Successfully registered for subscription path : %s \n", path.c_str());
    }
    return token;
}

void message_queue_impl::_record_token(registration_token_t token)
{
    if (m_token_positions.count(token) != 0)
        return;
    m_registration_tokens.push_back(token);
    m_token_positions.emplace(token, std::prev(m_registration_tokens.end()));
}

void message_queue_impl::_forget_token(registration_token_t token)
{
    auto found = m_token_positions.find(token);
    if (found == m_token_positions.end())
        return;
    m_registration_tokens.erase(found->second);
    m_token_positions.erase(found);
}

void message_queue_impl::unregister_endpoint(registration_token_t token)
{
    VYRO_ASSERT(invalid_registration_token != token);
    router_impl* router = nullptr;
    {
        vyro::util::reader_lock_guard guard(*this);
        router = m_router;
    }
    if (router)
        router->unregister_message_handler(token);
    vyro::util::writer_lock_guard guard(*this);
    _forget_token(token);
}

vyro::protocol::RegistrationTokens message_queue_impl::all_registration_tokens()
{
    vyro::util::reader_lock_guard guard(*this);
    vyro::protocol::RegistrationTokens tokens;
    for (auto token : m_registration_tokens)
        tokens.add_tokens(token);
    return tokens;
}

void message_queue_impl::unregister_all()
{
    std::list<registration_token_t> tokens;
    router_impl* router = nullptr;
    {
        vyro::util::writer_lock_guard guard(*this);
        tokens.swap(m_registration_tokens);
        m_token_positions.clear();
        router = m_router;
    }
    if (!router)
        return;
    for (auto token : tokens)
        router->unregister_message_handler(token);
}

std::string message_queue_impl::queue_name() const { return m_name; }

std::size_t message_queue_impl::busy_count()
{
    vyro::util::reader_lock_guard guard(*this);
    return m_request_queue.size() + m_pending_requests.size() + (m_current_request ? 1 : 0) + (m_processing ? 1 : 0);
}

void message_queue_impl::wait_until_idle()
{
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (busy_count() != 0);
}

bool message_queue_impl::wait_until_idle_for(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (busy_count() == 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::size_t message_queue_impl::pending_count()
{
    vyro::util::reader_lock_guard guard(*this);
    return m_pending_requests.size();
}

std::list<std::shared_ptr<request>> message_queue_impl::get_request_queue()
{
    vyro::util::reader_lock_guard guard(*this);
    return {m_request_queue.begin(), m_request_queue.end()};
}

std::list<std::shared_ptr<request>> message_queue_impl::get_pending_requests()
{
    vyro::util::reader_lock_guard guard(*this);
    return m_pending_requests;
}

void message_queue_impl::start(flow_control flow)
{
    vyro::util::writer_lock_guard guard(*this);
    if (m_started.load())
        return;
    m_started.store(true);
    m_flow_control = flow;
    m_generator.seed(generator_seed);
    (void)_post_processing_job();
}

void message_queue_impl::stop()
{
    m_started.store(false);
    m_pause_log.flush();
}
bool message_queue_impl::started() { return m_started.load(); }
void message_queue_impl::set_quick(bool quick) { m_quick.store(quick); }
bool message_queue_impl::quick() const { return m_quick.load(); }

void message_queue_impl::release_from_router()
{
    router_impl* router = nullptr;
    {
        vyro::util::reader_lock_guard guard(*this);
        router = m_router;
    }
    if (!router) {
        unregister_all();
        return;
    }
    std::shared_ptr<message_queue> self = shared_from_this();
    router->destroy_message_queue(self);
}

void message_queue_impl::detach_router()
{
    vyro::util::writer_lock_guard guard(*this);
    m_router = nullptr;
}

// --- push -----------------------------------------------------------------

bool message_queue_impl::push_request(std::shared_ptr<request> request)
{
    throttle_push();
    return enqueue_request(std::move(request));
}

bool message_queue_impl::push_request(std::shared_ptr<request> request, std::chrono::milliseconds* deferred)
{
    throttle_push(deferred);
    return enqueue_request(std::move(request));
}

bool message_queue_impl::push_request(std::shared_ptr<request> request, std::chrono::milliseconds* deferred,
                                      std::shared_ptr<message_queue_impl>* run_here)
{
    throttle_push(deferred);
    return enqueue_request(std::move(request), run_here);
}

void message_queue_impl::throttle_push(std::chrono::milliseconds* deferred)
{
    std::size_t waiting = 0;
    std::uint32_t wait_ms = 0;
    std::shared_ptr<const pause_observer_t> observer;
    {
        vyro::util::writer_lock_guard guard(*this);
        waiting = m_request_queue.size();
        if (m_flow_control != throttled || waiting == 0)
            return;
        wait_ms = static_cast<std::uint32_t>(m_generator() % waiting);
        if (wait_ms == 0)
            return;
        observer = m_pause_observer;
    }
    const std::chrono::milliseconds pause(wait_ms);
    m_pause_log.pause(waiting, wait_ms);
    if (observer)
        (*observer)(waiting, pause);
    if (deferred) {
        *deferred += pause;
        return;
    }
    std::this_thread::sleep_for(pause);
}

void message_queue_impl::observe_pauses(pause_observer_t observer)
{
    std::shared_ptr<const pause_observer_t> shared;
    if (observer)
        shared = std::make_shared<const pause_observer_t>(std::move(observer));
    // The one replaced goes after the lock.
    vyro::util::writer_lock_guard guard(*this);
    m_pause_observer.swap(shared);
}

void message_queue_impl::_add_waiting(const std::shared_ptr<request>& request)
{
    m_request_queue.push_back(request);
    slot place;
    place.waiting = true;
    place.sequence = ++m_sequence;
    place.token = request->endpoint_token();
    place.position = std::prev(m_request_queue.end());
    m_slots.emplace(request.get(), place);
    if (place.token != invalid_registration_token)
        m_by_token[place.token].insert(request.get());
}

std::shared_ptr<request> message_queue_impl::_take_first_waiting()
{
    auto first = m_request_queue.begin();
    std::shared_ptr<request> taken = *first;
    auto range = m_slots.equal_range(taken.get());
    for (auto it = range.first; it != range.second; ++it) {
        if (!it->second.waiting || it->second.position != first)
            continue;
        m_pending_requests.splice(m_pending_requests.end(), m_request_queue, first);
        it->second.waiting = false;
        it->second.sequence = ++m_sequence;
        it->second.position = std::prev(m_pending_requests.end());
        return taken;
    }
    // Not indexed (cannot happen): keep the lists right all the same.
    m_request_queue.pop_front();
    m_pending_requests.push_back(taken);
    return taken;
}

bool message_queue_impl::_erase(const request* request)
{
    auto range = m_slots.equal_range(request);
    if (range.first == range.second)
        return false;
    registration_token_t token = invalid_registration_token;
    for (auto it = range.first; it != range.second; ++it) {
        (it->second.waiting ? m_request_queue : m_pending_requests).erase(it->second.position);
        token = it->second.token;
    }
    m_slots.erase(range.first, range.second);
    if (token != invalid_registration_token) {
        auto found = m_by_token.find(token);
        if (found != m_by_token.end()) {
            found->second.erase(request);
            if (found->second.empty())
                m_by_token.erase(found);
        }
    }
    return true;
}

bool message_queue_impl::enqueue_request(std::shared_ptr<request> request,
                                         std::shared_ptr<message_queue_impl>* run_here)
{
    vyro::util::writer_lock_guard guard(*this);
    // Per request, so at debug: at the product's level (info) the line cost
    // more than routing the request.
    VYRO_LOG_DEBUG("router", "pushing request %s onto %s\n", request->description().c_str(), m_name.c_str());
    // A completed request is nobody's to serve: kept, it would become
    // current with nothing left to finalize it, and block the queue for good.
    auto* impl = dynamic_cast<request_impl*>(request.get());
    if (impl ? !impl->join_message_queue(shared_from_this()) : request->has_been_completed()) {
        VYRO_LOG_DEBUG("router", "not queueing %s on %s: it has completed already\n", request->description().c_str(),
                       m_name.c_str());
        return false;
    }
    _add_waiting(request);
    if ((m_request_queue.size() == 1 || m_post_failed) && !m_processing && !m_current_request) {
        if (run_here && !*run_here && m_quick.load() && m_started.load()) {
            // Claimed for the sender: nobody else starts processing while
            // m_processing is set.
            m_processing = true;
            *run_here = std::static_pointer_cast<message_queue_impl>(shared_from_this());
            return true;
        }
        VYRO_LOG_DEBUG("router", " starting new processing job for %s\n", m_name.c_str());
        if (!_post_processing_job()) {
            // Nobody would run it: the sender learns now, as from any
            // allocation that failed on its way in.
            _erase(request.get());
            throw std::bad_alloc();
        }
        return true;
    }
    _log_activity();
    return false;
}

void message_queue_impl::_log_activity()
{
    if (vyro::kit::logger_manager::instance().level() < vyro::kit::log_debug)
        return;
    // A count: a queue may hold many thousands of pending requests, and
    // naming each on every push made logging quadratic.
    VYRO_LOG_DEBUG("router", " processing is active for %s: %zu pending, %zu waiting%s%s\n", m_name.c_str(),
                   m_pending_requests.size(), m_request_queue.size(), m_current_request ? ", current " : "",
                   m_current_request ? m_current_request->description().c_str() : "");
}

// --- processing -----------------------------------------------------------

namespace {

// Completes a request as the server's own failure when memory ran out. Ours
// completes without allocating (request_impl::complete_out_of_memory);
// another kind allocates to complete, so it is tried again for a while as
// other work gives memory back. A request left open would hold its queue
// for good.
request::status complete_out_of_memory(const std::shared_ptr<request>& next) noexcept
{
    if (auto* impl = dynamic_cast<request_impl*>(next.get()))
        return impl->complete_out_of_memory();
    constexpr int attempts = 100;
    constexpr std::chrono::milliseconds pause{10};
    for (int attempt = 0; attempt < attempts; ++attempt) {
        try {
            if (next->has_been_completed())
                return request::status::completed;
            return next->complete_with_error(Result_Code_FAULTED, request_impl::out_of_memory_text);
        } catch (const std::bad_alloc&) {
            std::this_thread::sleep_for(pause);
        } catch (...) {
            break;
        }
    }
    VYRO_LOG_ERROR("router", "%s", "a request could not be completed: memory ran out\n");
    return request::status::completed;
}

request::status run_handler_or_fail(const handler_t& handler, const std::shared_ptr<request>& next)
{
    try {
        return handler(next);
    } catch (const request_unpack_exception& e) {
        return next->complete_with_error(Result_Code_INVALID_ARG, e.what());
    } catch (const std::bad_alloc&) {
        // The server's own failure, not the handler's fault nor the asker's:
        // answered with a fixed text, and no problem report, whose making
        // would need more of the memory that just ran out.
        VYRO_LOG_ERROR("router", "%s", "memory ran out while a message handler worked\n");
        return complete_out_of_memory(next);
    } catch (const std::exception& e) {
        const std::string type = typeid(e).name();
        const std::string text = type + ", " + e.what();
        VYRO_LOG_ERROR("router", "message handler raised exception: %s\n", text.c_str());
        vyro::util::problem_reports::exception_event(vyro::crash_reporting::error, "router message handler",
                                                     type.c_str(), "message handler for %s raised an exception: %s",
                                                     next->description().c_str(), e.what());
        return next->complete_with_error(Result_Code_FAULTED, text);
    } catch (...) {
        VYRO_LOG_ERROR("router", "%s", "message handler raised and unknown exception!\n");
        vyro::util::problem_reports::exception_event(vyro::crash_reporting::error, "router message handler", "unknown",
                                                     "message handler for %s raised an unknown exception",
                                                     next->description().c_str());
        return next->complete_with_error(Result_Code_FAULTED, "Handler raised an unknown exception.");
    }
}

// Never throws: what a handler throws completes its request, and memory
// running out while that is done (the text, the report, the answer) still
// completes it, so the queue goes on.
request::status run_handler(const handler_t& handler, const std::shared_ptr<request>& next) noexcept
{
    try {
        return run_handler_or_fail(handler, next);
    } catch (const std::bad_alloc&) {
        return complete_out_of_memory(next);
    } catch (...) {
        VYRO_LOG_ERROR("router", "%s", "completing a failed request threw\n");
        return complete_out_of_memory(next);
    }
}

}  // namespace

std::shared_ptr<request> message_queue_impl::_begin_next()
{
    vyro::util::writer_lock_guard guard(*this);
    m_processing = true;
    // One completed while waiting is on its way out (its completion is about
    // to finalize it): never taken as current.
    while (!m_current_request && !m_request_queue.empty() && m_request_queue.front()->has_been_completed()) {
        if (!_erase(m_request_queue.front().get()))
            m_request_queue.pop_front();
    }
    if (m_current_request || m_request_queue.empty()) {
        VYRO_LOG_DEBUG("router", "finished processing requests on queue '%s'\n", m_name.c_str());
        m_processing = false;
        return nullptr;
    }
    m_current_request = _take_first_waiting();
    m_running = m_current_request.get();
    m_running_cancelled = false;
    return m_current_request;
}

bool message_queue_impl::_cancel_when_returned(const request* request, const std::string& what)
{
    if (!request || request != m_running)
        return false;
    if (!m_running_cancelled) {
        m_running_cancelled = true;
        m_running_cancel_what = what;
    }
    return true;
}

void message_queue_impl::_run_or_let_go(const std::shared_ptr<request>& next) noexcept
{
    try {
        _run(next);
        return;
    } catch (...) {
        // Memory ran out around the handler (taking it, or after it): the
        // request is answered as the server's failure and let go, so that
        // the queue goes on instead of holding it as current for good.
    }
    (void)complete_out_of_memory(next);
    vyro::util::writer_lock_guard guard(*this);
    if (m_running == next.get())
        m_running = nullptr;
    m_running_cancelled = false;
    _let_go(next);
}

void message_queue_impl::_run(const std::shared_ptr<request>& next)
{
    const handler_t handler = next->endpoint_handler();
    if (!handler) {
        VYRO_LOG_ERROR("router", "Q(%s): De-queued a request (%s), but it doesn't have a handler!\n", m_name.c_str(),
                       next->description().c_str());
        // Nobody can answer it; left current it would block the queue.
        {
            vyro::util::writer_lock_guard guard(*this);
            if (m_running == next.get())
                m_running = nullptr;
            m_running_cancelled = false;
        }
        next->complete_with_error(Result_Code_CANCELLED, "request has no handler.");
        vyro::util::writer_lock_guard guard(*this);
        _let_go(next);
        return;
    }
    VYRO_LOG_DEBUG("router", "Q(%s): handling %s\n", m_name.c_str(), next->description().c_str());
    const request::status status = run_handler(handler, next);
    VYRO_LOG_DEBUG("router", "Q(%s): handled  %s\n", m_name.c_str(), next->description().c_str());
    bool cancelled = false;
    std::string cancel_what;
    {
        vyro::util::writer_lock_guard guard(*this);
        if (m_running == next.get()) {
            m_running = nullptr;
            cancelled = m_running_cancelled;
            m_running_cancelled = false;
            cancel_what.swap(m_running_cancel_what);
        }
    }
    if (cancelled) {
        // Shutdown or a withdrawn route cancelled it while its handler ran:
        // what the handler left open ends now, and frees the queue.
        if (!next->has_been_completed())
            next->complete_with_error(Result_Code_CANCELLED, cancel_what);
        vyro::util::writer_lock_guard guard(*this);
        _let_go(next);
        return;
    }

    if (status == request::status::completed && !next->has_been_completed()) {
        // A handler's bookkeeping error must not block the queue for good:
        // the request ends as a fault instead.
        VYRO_LOG_ERROR("router", "Q(%s): handler returned completed without completing %s\n", m_name.c_str(),
                       next->description().c_str());
        next->complete_with_error(Result_Code_FAULTED, "handler returned without completing the request");
    }
    vyro::util::writer_lock_guard guard(*this);
    // Completed, whoever completed it and whether or not that completion
    // has finalized it yet: the queue holds it no longer.
    if (next->has_been_completed())
        _let_go(next);
    else if (status == request::status::later_process_next && m_current_request == next)
        m_current_request.reset();
}

void message_queue_impl::_let_go(const std::shared_ptr<request>& request)
{
    _erase(request.get());
    if (m_current_request == request)
        m_current_request.reset();
}

void message_queue_impl::process_next_request()
{
    while (auto next = _begin_next())
        _run_or_let_go(next);
}

void message_queue_impl::run_claimed()
{
    if (auto next = _begin_next())
        _run_or_let_go(next);
    // What came meanwhile found the queue busy and asked for no job.
    vyro::util::writer_lock_guard guard(*this);
    m_processing = false;
    if (!m_request_queue.empty() && !m_current_request)
        (void)_post_processing_job();
}

void message_queue_impl::repost_if_owed() noexcept
{
    vyro::util::writer_lock_guard guard(*this);
    if (m_post_failed && !m_request_queue.empty() && !m_processing && !m_current_request)
        (void)_post_processing_job();
}

bool message_queue_impl::_post_processing_job() noexcept
{
    if (!m_router)
        return true;
    try {
        m_router->enqueue_processing_job(shared_from_this());
        m_post_failed = false;
        return true;
    } catch (const std::exception&) {
        m_post_failed = true;
        VYRO_LOG_ERROR("router", "Q(%s): no memory for the job that processes the queue\n", m_name.c_str());
        return false;
    }
}

void message_queue_impl::finalize_request(std::shared_ptr<request> request)
{
    vyro::util::writer_lock_guard guard(*this);
    VYRO_LOG_DEBUG("router", "Q(%s): finalized %s\n", m_name.c_str(), request->description().c_str());
    // A request completed while still waiting (cancelled before it ran)
    // leaves the queue as well.
    _let_go(request);
    if (!m_request_queue.empty() && !m_processing && !m_current_request) {
        VYRO_LOG_DEBUG("router", "Q(%s): queue not empty and not being serviced... requesting new thread...\n",
                       m_name.c_str());
        (void)_post_processing_job();
    }
}

void message_queue_impl::cancel_requests_by_registration_token(registration_token_t token)
{
    std::vector<std::shared_ptr<request>> cancelled;
    {
        vyro::util::writer_lock_guard guard(*this);
        auto found = m_by_token.find(token);
        if (found == m_by_token.end())
            return;
        // Waiting ones first, then pending ones, each in queue order.
        std::vector<std::pair<std::pair<int, std::uint64_t>, std::shared_ptr<request>>> ordered;
        for (const request* each : found->second) {
            auto range = m_slots.equal_range(each);
            for (auto it = range.first; it != range.second; ++it)
                ordered.push_back({{it->second.waiting ? 0 : 1, it->second.sequence}, *it->second.position});
        }
        std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        const std::unordered_set<const request*> members = found->second;
        for (const request* each : members)
            _erase(each);
        for (auto& entry : ordered)
            if (!_cancel_when_returned(entry.second.get(), "endpoint was unregistered."))
                cancelled.push_back(std::move(entry.second));
        // A current request whose handler has returned is let go here, not
        // by its cancellation's finalizing: one that had completed already
        // would have nothing left to finalize it.
        if (m_current_request && m_current_request.get() != m_running && members.count(m_current_request.get())) {
            m_current_request.reset();
            if (!m_request_queue.empty() && !m_processing)
                (void)_post_processing_job();
        }
    }
    for (const auto& request : cancelled)
        request->complete_with_error(Result_Code_CANCELLED, "endpoint was unregistered.");
}

void message_queue_impl::cancel_all_requests(const std::string& what)
{
    std::vector<std::shared_ptr<request>> cancelled;
    {
        vyro::util::writer_lock_guard guard(*this);
        cancelled.assign(m_request_queue.begin(), m_request_queue.end());
        m_request_queue.clear();
        cancelled.insert(cancelled.end(), m_pending_requests.begin(), m_pending_requests.end());
        m_pending_requests.clear();
        m_slots.clear();
        m_by_token.clear();
        if (m_current_request && std::find(cancelled.begin(), cancelled.end(), m_current_request) == cancelled.end())
            cancelled.push_back(m_current_request);
        // Its handler still reads it: it is cancelled as the handler returns,
        // and let go then.
        cancelled.erase(std::remove_if(cancelled.begin(), cancelled.end(),
                                       [&](const std::shared_ptr<request>& each) {
                                           return _cancel_when_returned(each.get(), what);
                                       }),
                        cancelled.end());
        // Any other current request is let go now: one that had completed
        // already would have nothing left to finalize it, and it and the
        // queue would hold each other for good.
        if (m_current_request.get() != m_running)
            m_current_request.reset();
    }
    for (const auto& request : cancelled)
        request->complete_with_error(Result_Code_CANCELLED, what);
}

}  // namespace vyro::router
