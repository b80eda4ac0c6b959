#include "vyro/crashkit/crash_handler.hpp"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vyro/kit/unique_fd.hpp"

namespace vyro::crashkit {

namespace {

constexpr const char* record_name = "last_crash";
constexpr int handled_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t max_record_size = 4096;

volatile sig_atomic_t s_record_fd = -1;
bool s_installed = false;
struct sigaction s_previous[sizeof handled_signals / sizeof handled_signals[0]];
std::vector<char> s_alternate_stack;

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

std::optional<crash_record> take_last_crash(const vyro::kit::directory& folder, std::error_code& ec)
{
    const auto info = folder.info(record_name, ec);
    if (ec || info.kind == vyro::kit::entry_info::kind_t::missing)
        return std::nullopt;
    std::optional<crash_record> result;
    if (info.kind == vyro::kit::entry_info::kind_t::file && info.size > 0) {
        std::string text;
        if (info.size <= max_record_size) {
            vyro::kit::unique_fd fd = folder.open_for_read(record_name, ec);
            if (!ec) {
                text.resize(max_record_size);
                text.resize(vyro::kit::read_full(fd.get(), text.data(), text.size(), ec));
            }
            ec.clear();
        }
        crash_record record;
        bool ok = false;
        record.signal = static_cast<int>(parse_number(text, "signal", ok));
        record.time = parse_number(text, "time", ok);
        result = record;
    }
    folder.remove(record_name, ec);
    return result;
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
