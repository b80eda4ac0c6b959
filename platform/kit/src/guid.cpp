#include "vyro/kit/guid.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "vyro/kit/exception.hpp"

namespace vyro::kit {

namespace {

// Every job of a dispatch queue gets a new identifier, so identifiers come
// from a per-thread buffer of kernel random bytes instead of one system call
// each. A fork copies the buffer: the child's generation differs and it
// refills before its first identifier.
std::atomic<unsigned> g_fork_generation{0};

void note_fork() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

class random_buffer {
public:
    void take(std::uint8_t* out, std::size_t size)
    {
        static std::once_flag registered;
        std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, note_fork); });
        const unsigned generation = g_fork_generation.load(std::memory_order_relaxed);
        if (generation != m_generation) {
            m_used = sizeof m_bytes;
            m_generation = generation;
        }
        if (m_used + size > sizeof m_bytes)
            _refill();
        std::memcpy(out, m_bytes + m_used, size);
        std::memset(m_bytes + m_used, 0, size);  // bytes handed out are not kept
        m_used += size;
    }

private:
    void _refill()
    {
        std::size_t filled = 0;
        while (filled < sizeof m_bytes) {
            const ssize_t got = ::getrandom(m_bytes + filled, sizeof m_bytes - filled, 0);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                throw system_exception("getrandom", errno);
            }
            filled += static_cast<std::size_t>(got);
        }
        m_used = 0;
    }

    std::uint8_t m_bytes[512];
    std::size_t m_used = sizeof m_bytes;
    unsigned m_generation = 0;
};

}  // namespace

guid guid::from_random()
{
    thread_local random_buffer buffer;
    bytes_t bytes;
    buffer.take(bytes.data(), bytes.size());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return guid(bytes);
}

std::string guid::to_string() const
{
    static const char digits[] = "0123456789abcdef";
    std::string text(32, '0');
    for (std::size_t i = 0; i < m_bytes.size(); ++i) {
        text[2 * i] = digits[m_bytes[i] >> 4];
        text[2 * i + 1] = digits[m_bytes[i] & 0x0f];
    }
    return text;
}

}  // namespace vyro::kit
