/*
 * Runs a job on the calling thread and keeps a thread-local pointer to it meanwhile, so that code
 * deep inside the job can ask whether it is cancelled without being handed the job.
 */
#include "vyro/kit/job.hpp"

#include <pthread.h>

#include <exception>

#include "job_runner.hpp"
#include "vyro/kit/logger.hpp"

namespace vyro::kit {

namespace {

thread_local const job* t_current_job = nullptr;

}  // namespace

job::job(std::string id) : m_id(std::move(id)) {}

job::~job() = default;

function_job::function_job(std::function<void()> function, std::string id)
    : job(std::move(id)), m_function(std::move(function))
{
}

void function_job::execute(const std::atomic<bool>&)
{
    // Calling an empty std::function would throw std::bad_function_call; such a job does nothing
    // instead.
    if (m_function)
        m_function();
}

bool current_job_is_cancelled() { return t_current_job != nullptr && t_current_job->is_cancelled(); }

namespace detail {

void run_job(job& job, const std::atomic<bool>& done, const std::string& queue_name) noexcept
{
    // A job may run another on the same thread: the outer one is put back afterwards, null at the
    // top level.
    const vyro::kit::job* outer = t_current_job;
    t_current_job = &job;
    try {
        job.execute(done);
    } catch (const std::exception& e) {
        VYRO_LOG_ERROR("global", "%s: job '%s' threw an exception: %s\n", queue_name.c_str(), job.id().c_str(),
                       e.what());
    } catch (...) {
        VYRO_LOG_ERROR("global", "%s: job '%s' threw an unknown exception\n", queue_name.c_str(), job.id().c_str());
    }
    t_current_job = outer;
}

void name_this_thread(const std::string& name) noexcept
{
    // Linux refuses a longer name instead of cutting it.
    const std::string shortened = name.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), shortened.c_str());
}

}  // namespace detail

}  // namespace vyro::kit
