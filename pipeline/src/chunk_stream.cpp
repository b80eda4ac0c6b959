#include "chunk_stream.hpp"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace vyro::pipeline {

std::shared_ptr<chunk_pool> chunk_pool::create(std::size_t count, std::size_t capacity)
{
    std::shared_ptr<chunk_pool> pool(new chunk_pool(count, capacity));
    pool->m_self = pool;
    return pool;
}

#if defined(__SANITIZE_ADDRESS__)
#define VYRO_PIECES_ON_THE_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VYRO_PIECES_ON_THE_HEAP 1
#endif
#endif

// A piece's memory is mapped with its pages in place: taking them one fault
// at a time, as the first write into fresh memory does, costs more than the
// copy into them (64 faults a piece, each a trap into a virtual machine's
// kernel). Under the address sanitizer pieces come from the heap, where a
// write past a piece's end is caught.
chunk_pool::piece_memory_ptr chunk_pool::piece_memory(std::size_t capacity)
{
#ifdef VYRO_PIECES_ON_THE_HEAP
    return piece_memory_ptr(new std::uint8_t[capacity], unmap{0});
#else
    void* memory = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (memory == MAP_FAILED)
        throw std::bad_alloc();
    return piece_memory_ptr(static_cast<std::uint8_t*>(memory), unmap{capacity});
#endif
}

void chunk_pool::unmap::operator()(std::uint8_t* memory) const
{
#ifdef VYRO_PIECES_ON_THE_HEAP
    delete[] memory;
#else
    ::munmap(memory, size);
#endif
}

chunk_pool::chunk_pool(std::size_t count, std::size_t capacity)
    : m_count(count == 0 ? 1 : count), m_capacity(capacity == 0 ? 1 : capacity)
{
}

chunk_ptr chunk_pool::acquire()
{
    std::uint8_t* memory = nullptr;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_freed.wait(lock, [&] { return m_cancelled || !m_free.empty() || m_memory.size() < m_count; });
        if (m_cancelled)
            throw chain_cancelled();
        if (!m_free.empty()) {
            memory = m_free.back();
            m_free.pop_back();
        } else {
            m_memory.emplace_back(piece_memory(m_capacity));
            memory = m_memory.back().get();
        }
    }
    // Each piece holds its pool, so the pool outlives every piece.
    std::shared_ptr<chunk_pool> self = m_self.lock();
    auto* piece = new chunk{memory, 0, m_capacity};
    return chunk_ptr(piece, [self](chunk* done) {
        self->release(done->data);
        delete done;
    });
}

void chunk_pool::release(std::uint8_t* memory)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_free.push_back(memory);
    }
    m_freed.notify_one();
}

void chunk_pool::cancel()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cancelled = true;
    }
    m_freed.notify_all();
}

chunk_channel::chunk_channel(std::size_t readers) : m_queues(readers) {}

void chunk_channel::push(const_chunk piece)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_cancelled)
            throw chain_cancelled();
        for (auto& queue : m_queues)
            queue.push_back(piece);
    }
    m_changed.notify_all();
}

void chunk_channel::close()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    }
    m_changed.notify_all();
}

const_chunk chunk_channel::pop(std::size_t reader)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto& queue = m_queues.at(reader);
    m_changed.wait(lock, [&] { return m_cancelled || m_closed || !queue.empty(); });
    if (m_cancelled)
        throw chain_cancelled();
    if (queue.empty())
        return nullptr;
    const_chunk piece = std::move(queue.front());
    queue.pop_front();
    return piece;
}

void chunk_channel::cancel()
{
    std::deque<const_chunk> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cancelled = true;
        // The pieces go back to their pools now, not when the readers return.
        for (auto& queue : m_queues) {
            for (auto& piece : queue)
                dropped.push_back(std::move(piece));
            queue.clear();
        }
    }
    m_changed.notify_all();
}

}  // namespace vyro::pipeline
