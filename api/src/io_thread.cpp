// Which thread is the server's I/O thread (io_thread.hpp).
#include "io_thread.hpp"

#include <atomic>

#include "vyro/kit/assert.hpp"

namespace vyro::api::detail {

namespace {
thread_local bool t_marked = false;
// Threads marked now, in every server of the process.
std::atomic<int> g_marked{0};
}  // namespace

bool on_io_thread() { return t_marked; }

io_thread_scope::io_thread_scope() noexcept : m_was_marked(t_marked)
{
    if (m_was_marked)
        return;
    t_marked = true;
    g_marked.fetch_add(1, std::memory_order_relaxed);
}

io_thread_scope::~io_thread_scope()
{
    if (m_was_marked)
        return;
    t_marked = false;
    g_marked.fetch_sub(1, std::memory_order_relaxed);
}

bool io_thread_checks() { return VYRO_API_THREAD_CHECKS != 0; }

void check_io_thread(const char* file, int line, const char* function) noexcept
{
    if (!io_thread_checks() || t_marked || g_marked.load(std::memory_order_relaxed) == 0)
        return;
    ::vyro::kit::assertion_failed("called on the server's I/O thread (io_thread.hpp)", file, line, function);
}

}  // namespace vyro::api::detail
