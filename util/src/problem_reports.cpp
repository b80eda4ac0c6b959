/*
 * Formats problem reports and hands them to a single installed sink, which can be removed while
 * other threads are reporting. A report first checks a cheap flag, then enters the sink through a
 * counted guard, and only then formats its text. Removal detaches the sink, bars new calls and
 * waits until the count is zero, so the sink may be destroyed once remove returns. A sink must not
 * remove itself from inside one of its own calls, because that wait would never end.
 */
#include "vyro/util/problem_reports.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "vyro/kit/format.hpp"

namespace vyro::util::problem_reports {

namespace {

// One installed sink with the calls inside it, so that removal waits for
// exactly those calls and not for reports into a later sink.
struct installation {
    explicit installation(sink& t) : target(t) {}
    sink& target;
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t calls = 0;
    // Guarded by the mutex together with calls. Once it is set no call can enter, so the count can
    // only fall.
    bool closing = false;
};

// The mutex guards only the pointer; a null pointer means that no sink is installed.
struct registry {
    std::mutex mutex;
    std::shared_ptr<installation> current;
};

// Never destroyed: a reporter destroyed with the static singletons at exit
// still finds it.
registry& state()
{
    static registry* instance = new registry;
    return *instance;
}

// The fast path of a report without a sink. Constant-initialised, so it is
// valid before any constructor runs.
std::atomic<bool> s_installed{false};

// Holds one call inside the installed sink for as long as it lives; empty
// when there is no sink or it is being removed.
class entered_call {
public:
    entered_call()
    {
        // The pointer is copied under the registry's lock and the lock is then let go, so no
        // report holds it while inside the sink. The copy keeps the installation alive if remove
        // drops it meanwhile.
        std::shared_ptr<installation> found;
        {
            std::lock_guard<std::mutex> lock(state().mutex);
            found = state().current;
        }
        if (!found)
            return;
        std::lock_guard<std::mutex> lock(found->mutex);
        // remove may have run between the two locks; the call then stays empty and the report is
        // dropped.
        if (found->closing)
            return;
        ++found->calls;
        // Filled only after the call was counted, so the destructor takes back exactly what was
        // added. The locked mutex stays valid, because the move changes the owner and not the
        // object.
        m_installation = std::move(found);
    }
    ~entered_call()
    {
        if (!m_installation)
            return;
        std::lock_guard<std::mutex> lock(m_installation->mutex);
        if (--m_installation->calls == 0)
            m_installation->idle.notify_all();
    }
    entered_call(const entered_call&) = delete;
    entered_call& operator=(const entered_call&) = delete;

    explicit operator bool() const { return m_installation != nullptr; }
    // Valid only while the guard tests true; an empty one has no installation to read from.
    sink& target() const { return m_installation->target; }

private:
    std::shared_ptr<installation> m_installation;
};

}  // namespace

// Refuses while a sink is installed, even the same one. The sink is held by reference and must
// outlive its removal.
bool install(sink& target)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    if (state().current)
        return false;
    state().current = std::make_shared<installation>(target);
    s_installed.store(true, std::memory_order_release);
    return true;
}

void remove(sink& target)
{
    std::shared_ptr<installation> removed;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        // Sinks are compared by address, so removing one that is not installed leaves the current
        // one in place.
        if (!state().current || &state().current->target != &target)
            return;
        removed = std::move(state().current);
        state().current.reset();
        s_installed.store(false, std::memory_order_release);
    }
    // The wait happens outside the registry's lock, so a new sink can be installed while the last
    // calls into the old one finish.
    std::unique_lock<std::mutex> lock(removed->mutex);
    removed->closing = true;
    removed->idle.wait(lock, [&] { return removed->calls == 0; });
}

// Only a hint, since the answer can be out of date at once; entered_call makes the real decision.
bool installed() { return s_installed.load(std::memory_order_acquire); }

std::string format_message(const char* format, va_list args)
{
    va_list counting;
    // The first pass uses up its argument list, so it measures with a copy and leaves the original
    // for the second.
    va_copy(counting, args);
    const int count = std::vsnprintf(nullptr, 0, format, counting);
    va_end(counting);
    if (count < 0)
        return {};
    // The count leaves out the closing zero: "%d items" with 12 counts 8, needs a buffer of 9 and
    // returns 8 characters.
    std::vector<char> buffer(static_cast<std::size_t>(count) + 1, '\0');
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    return std::string(buffer.data(), static_cast<std::size_t>(count));
}

void vbreadcrumb(crash_reporting::level_t level, const char* category, const char* format, va_list args)
{
    if (!installed())
        return;
    entered_call call;
    // Formatting waits until the sink is entered, so a report without one costs no formatting.
    if (call)
        call.target().breadcrumb(level, std::string(category), format_message(format, args));
}

void vsimple_event(crash_reporting::level_t level, const char* transaction, const char* format, va_list args)
{
    if (!installed())
        return;
    entered_call call;
    if (call)
        call.target().simple_event(level, std::string(transaction), format_message(format, args));
}

// Origin and exception type are turned into strings and must not be null.
void vexception_event(crash_reporting::level_t level, const char* origin, const char* exception_type,
                      const char* format, va_list args)
{
    if (!installed())
        return;
    entered_call call;
    if (call)
        call.target().exception_event(level, std::string(origin), std::string(exception_type),
                                      format_message(format, args));
}

// The flag is tested before the arguments are touched. If the sink is removed after this test, the
// call below drops the report.
void breadcrumb(crash_reporting::level_t level, const char* category, const char* format, ...)
{
    if (!installed())
        return;
    va_list args;
    va_start(args, format);
    const vyro::kit::arguments_end end(args);
    vbreadcrumb(level, category, format, args);
}

void simple_event(crash_reporting::level_t level, const char* transaction, const char* format, ...)
{
    if (!installed())
        return;
    va_list args;
    va_start(args, format);
    const vyro::kit::arguments_end end(args);
    vsimple_event(level, transaction, format, args);
}

void exception_event(crash_reporting::level_t level, const char* origin, const char* exception_type, const char* format,
                     ...)
{
    if (!installed())
        return;
    va_list args;
    va_start(args, format);
    const vyro::kit::arguments_end end(args);
    vexception_event(level, origin, exception_type, format, args);
}

}  // namespace vyro::util::problem_reports
