#include "vyro/crashkit/crash_handler.hpp"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vyro/kit/unique_fd.hpp"

namespace vyro::crashkit {

namespace {

constexpr const char* record_name = "last_crash";
constexpr const char* pending_prefix = "pending_crash-";
constexpr int handled_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// The signal and time lines and the scope line with its key and line feed.
constexpr std::size_t max_record_size = max_crash_scope_size + 256;

volatile sig_atomic_t s_record_fd = -1;
bool s_installed = false;
struct sigaction s_previous[sizeof handled_signals / sizeof handled_signals[0]];
std::vector<char> s_alternate_stack;

// The two scope buffers: set_crash_scope fills the one not published and
// then publishes it, so the handler never reads a buffer being filled.
std::vector<char> s_scope[2];
std::atomic<std::size_t> s_scope_size[2];
std::atomic<int> s_scope_published{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the crash handler reads it");
static_assert(std::atomic<std::size_t>::is_always_lock_free, "the crash handler reads it");

// Writes the decimal digits of `number` into `out` (at least 24 bytes);
// returns the count. Async-signal-safe.
std::size_t to_decimal(long long number, char* out)
{
    char digits[24];
    std::size_t count = 0;
    const bool negative = number < 0;
    unsigned long long magnitude =
        negative ? 0ull - static_cast<unsigned long long>(number) : static_cast<unsigned long long>(number);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    std::size_t length = 0;
    if (negative)
        out[length++] = '-';
    while (count > 0)
        out[length++] = digits[--count];
    return length;
}

void write_text(int fd, const char* text, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, text, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

void on_crash(int signal_number)
{
    const int saved_errno = errno;
    const int fd = s_record_fd;
    if (fd >= 0) {
        char line[64];
        std::size_t length = 0;
        std::memcpy(line, "signal=", 7);
        length = 7;
        length += to_decimal(signal_number, line + length);
        line[length++] = '\n';
        write_text(fd, line, length);
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        std::memcpy(line, "time=", 5);
        length = 5;
        length += to_decimal(static_cast<long long>(now.tv_sec), line + length);
        line[length++] = '\n';
        write_text(fd, line, length);
        const int published = s_scope_published.load(std::memory_order_acquire);
        if (published >= 0) {
            write_text(fd, "scope=", 6);
            write_text(fd, s_scope[published].data(), s_scope_size[published].load(std::memory_order_acquire));
            write_text(fd, "\n", 1);
        }
        ::fsync(fd);
        s_record_fd = -1;  // a second fault while unwinding writes nothing more
    }
    // Put back what was there and let the signal take its course.
    for (std::size_t i = 0; i < sizeof handled_signals / sizeof handled_signals[0]; ++i)
        if (handled_signals[i] == signal_number)
            ::sigaction(signal_number, &s_previous[i], nullptr);
    errno = saved_errno;
    ::raise(signal_number);
}

long long parse_number(const std::string& text, const std::string& key, bool& ok)
{
    const auto at = text.find(key + "=");
    if (at == std::string::npos)
        return ok = false, 0;
    const char* begin = text.c_str() + at + key.size() + 1;
    char* end = nullptr;
    errno = 0;
    const long long number = std::strtoll(begin, &end, 10);
    ok = end != begin && errno == 0;
    return ok ? number : 0;
}

}  // namespace

const char* signal_name(int signal)
{
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "signal";
    }
}

bool set_aside_last_crash(const vyro::kit::directory& folder, std::error_code& ec)
{
    const auto info = folder.info(record_name, ec);
    if (ec || info.kind == vyro::kit::entry_info::kind_t::missing)
        return false;
    if (info.kind == vyro::kit::entry_info::kind_t::file && info.size > 0) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        char stamp[24];
        std::snprintf(
            stamp, sizeof stamp, "%016llx",
            static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
        return folder.rename(record_name, pending_prefix + std::string(stamp), ec);
    }
    folder.remove(record_name, ec);
    return false;
}

std::vector<std::string> pending_crashes(const vyro::kit::directory& folder, std::error_code& ec)
{
    std::vector<std::string> names;
    for (auto& name : folder.list(ec))
        if (name.compare(0, std::char_traits<char>::length(pending_prefix), pending_prefix) == 0)
            names.push_back(std::move(name));
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<crash_record> read_crash(const vyro::kit::directory& folder, const std::string& name, std::error_code& ec)
{
    const auto info = folder.info(name, ec);
    if (ec)
        return std::nullopt;
    if (info.kind != vyro::kit::entry_info::kind_t::file) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    std::string text;
    // A record too large to be one of ours is still a crash, of unknown kind.
    if (info.size <= max_record_size) {
        vyro::kit::unique_fd fd = folder.open_for_read(name, ec);
        if (ec)
            return std::nullopt;
        text.resize(max_record_size);
        text.resize(vyro::kit::read_full(fd.get(), text.data(), text.size(), ec));
        if (ec)
            return std::nullopt;
    }
    crash_record record;
    // The numbers are read before the scope line, whose texts could hold
    // anything.
    const auto scope = text.find("\nscope=");
    const std::string head = text.substr(0, scope);
    bool ok = false;
    record.signal = static_cast<int>(parse_number(head, "signal", ok));
    record.time = parse_number(head, "time", ok);
    if (scope != std::string::npos) {
        const std::size_t begin = scope + 7;
        const auto end = text.find('\n', begin);
        if (end != std::string::npos)  // a scope line cut short is no scope
            record.scope = text.substr(begin, end - begin);
    }
    return record;
}

void set_crash_scope(const std::string& scope)
{
    if (scope.size() > max_crash_scope_size || scope.find('\n') != std::string::npos)
        return;
    const int next = s_scope_published.load(std::memory_order_relaxed) == 0 ? 1 : 0;
    s_scope[next].assign(scope.begin(), scope.end());
    s_scope_size[next].store(scope.size(), std::memory_order_release);
    s_scope_published.store(next, std::memory_order_release);
}

bool install_crash_handler(const vyro::kit::directory& folder, std::error_code& ec)
{
    folder.remove(record_name, ec);
    if (ec)
        return false;
    vyro::kit::unique_fd fd = folder.create_file(record_name, 0600, ec);
    if (ec)
        return false;
    const int previous_fd = s_record_fd;
    s_record_fd = fd.release();
    if (previous_fd >= 0)
        ::close(previous_fd);
    if (s_installed)
        return true;

    // The alternate stack belongs to the calling thread. One that is already
    // there (a sanitizer's, which it unmaps itself at thread exit) is kept.
    stack_t current{};
    if (s_alternate_stack.empty() && ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        s_alternate_stack.resize(static_cast<std::size_t>(SIGSTKSZ) * 4 + 65536);
        stack_t stack{};
        stack.ss_sp = s_alternate_stack.data();
        stack.ss_size = s_alternate_stack.size();
        ::sigaltstack(&stack, nullptr);  // without it only a stack overflow goes unrecorded
    }
    struct sigaction action {};
    action.sa_handler = &on_crash;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < sizeof handled_signals / sizeof handled_signals[0]; ++i)
        ::sigaction(handled_signals[i], &action, &s_previous[i]);
    s_installed = true;
    ec.clear();
    return true;
}

void uninstall_crash_handler()
{
    if (s_installed) {
        for (std::size_t i = 0; i < sizeof handled_signals / sizeof handled_signals[0]; ++i)
            ::sigaction(handled_signals[i], &s_previous[i], nullptr);
        s_installed = false;
    }
    const int fd = s_record_fd;
    s_record_fd = -1;
    if (fd >= 0)
        ::close(fd);
}

}  // namespace vyro::crashkit
