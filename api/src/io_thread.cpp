// Which thread is the server's I/O thread (io_thread.hpp).
#include "io_thread.hpp"

#include "vyro/kit/assert.hpp"

namespace vyro::api::detail {

namespace {
thread_local bool t_on_io_thread = false;
}  // namespace

bool on_io_thread() { return t_on_io_thread; }

void mark_io_thread() { t_on_io_thread = true; }

bool io_thread_checks() { return VYRO_API_THREAD_CHECKS != 0; }

void off_io_thread(const char* file, int line, const char* function) noexcept
{
    ::vyro::kit::assertion_failed("called on the server's I/O thread (io_thread.hpp)", file, line, function);
}

}  // namespace vyro::api::detail
