#pragma once
// Bytes passed between the threads of a depot's chain in pieces of a fixed
// size: a pool that bounds how many pieces exist at once (so a fast stage
// waits for a slow one instead of filling memory), and a channel that hands
// each piece, in order, to every stage that reads it.
//
// A piece is shared: every reader holds it as long as it needs it, and it
// goes back to its pool when the last holder lets go. Cancelling a pool or a
// channel wakes everyone waiting on it with chain_cancelled; a stage that
// failed cancels the others this way, so no thread waits for good.
//
// Pools and channels may be used from any thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace vyro::pipeline {

// Raised by a wait on a cancelled pool or channel.
class chain_cancelled : public std::runtime_error {
public:
    chain_cancelled() : std::runtime_error("the depot chain was cancelled") {}
};

// One piece: `capacity` bytes of which the first `size` hold data.
struct chunk {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
};
using chunk_ptr = std::shared_ptr<chunk>;
using const_chunk = std::shared_ptr<const chunk>;

class chunk_pool {
public:
    // At most `count` pieces of `capacity` bytes at once; memory is taken
    // when a piece is first needed and kept until the pool and every piece
    // are gone.
    static std::shared_ptr<chunk_pool> create(std::size_t count, std::size_t capacity);

    // An empty piece; waits while `count` are out.
    chunk_ptr acquire();
    void cancel();
    std::size_t capacity() const { return m_capacity; }

private:
    chunk_pool(std::size_t count, std::size_t capacity);
    void release(std::uint8_t* memory);

    std::mutex m_mutex;
    std::condition_variable m_freed;
    // Gives a piece's memory back (`size`: its mapping's length).
    struct unmap {
        std::size_t size;
        void operator()(std::uint8_t* memory) const;
    };
    using piece_memory_ptr = std::unique_ptr<std::uint8_t[], unmap>;
    static piece_memory_ptr piece_memory(std::size_t capacity);
    std::vector<piece_memory_ptr> m_memory;  // every buffer made
    std::vector<std::uint8_t*> m_free;
    std::size_t m_count;
    std::size_t m_capacity;
    bool m_cancelled = false;
    std::weak_ptr<chunk_pool> m_self;
};

// One writer, `readers` readers; each reader gets every piece in order.
class chunk_channel {
public:
    explicit chunk_channel(std::size_t readers);

    void push(const_chunk piece);
    // No piece follows.
    void close();
    // The next piece for reader `reader`, or null once the channel is closed
    // and the reader has had every piece.
    const_chunk pop(std::size_t reader);
    void cancel();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::deque<const_chunk>> m_queues;
    bool m_closed = false;
    bool m_cancelled = false;
};

}  // namespace vyro::pipeline
