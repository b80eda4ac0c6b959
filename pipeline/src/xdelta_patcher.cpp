#include "vyro/pipeline/xdelta_patcher.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <istream>
#include <limits>
#include <mutex>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vyro/kit/logger.hpp"
#include "vyro/vcdiff/decoder.hpp"

namespace vyro::pipeline {

namespace {

using vyro::vcdiff::result;

// Larger windows would only cost memory.
constexpr std::size_t max_read_ahead = 64u << 20;

std::size_t read_up_to(std::istream& in, std::uint8_t* buffer, std::size_t size)
{
    in.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(size));
    return static_cast<std::size_t>(in.gcount());
}

[[noreturn]] void decoder_failure(const vcdiff::decoder& decoder, result r)
{
    const std::string& message = decoder.message();
    VYRO_LOG_ERROR("pipeline", "XDelta3 stream decode error %s %d\n", message.c_str(), static_cast<int>(r));
    throw xdelta_exception("XDelta library error " + message + " " + std::to_string(static_cast<int>(r)));
}

// The source as the decoder asks for it: one request per COPY. A request of
// at least `direct_minimum` bytes that no loaded window holds is read
// straight into the target window, so a long copy crosses memory once; the
// many short ones of a fine-grained delta are served from a few read-ahead
// windows, each filled with one large read. A short copy that no window
// holds and that does not go on within `nearby` bytes of where the last one
// ended loads a window only while such windows pay: once one served fewer
// than `paying_uses` other copies (a window's read costs about what that
// many small reads do), such copies are read alone (a rewritten file's
// matches of a few bytes each are scattered over the whole source: a window
// for each would read the source a hundred times over). A read that
// continues where the last one ended needs no seek.
class source_reader {
public:
    static constexpr std::size_t direct_minimum = 64u << 10;
    static constexpr std::uint64_t nearby = 4u << 10;
    static constexpr std::uint64_t paying_uses = 16;

    source_reader(std::istream& source, std::size_t window_size) : m_source(source), m_window_size(window_size) {}

    // Copies the source bytes [offset, offset + size) to `into`; returns how
    // many there were (fewer only where the source ends).
    std::size_t copy(std::uint64_t offset, std::uint8_t* into, std::size_t size)
    {
        std::size_t done = 0;
        while (done < size) {
            const std::uint64_t at = offset + done;
            const std::size_t left = size - done;
            const window* w = loaded(at / m_window_size);
            if (w == nullptr) {
                const bool elsewhere = !goes_on(at);
                if (left >= direct_minimum || (elsewhere && !windows_elsewhere_pay())) {
                    const std::size_t got = read(at, into + done, left);
                    m_served = at + got;
                    return done + got;
                }
                w = &load(at / m_window_size);
                if (elsewhere)
                    m_elsewhere_window = w->index;
            }
            const std::size_t in_window = static_cast<std::size_t>(at % m_window_size);
            if (w->length <= in_window)
                return done;  // the source ends here
            const std::size_t n = std::min(left, w->length - in_window);
            std::memcpy(into + done, w->data.get() + in_window, n);
            done += n;
            m_served = at + n;
        }
        return done;
    }

private:
    static constexpr std::uint64_t no_window = UINT64_MAX;

    // Whether `at` is within `nearby` bytes of the end of the last bytes
    // served.
    bool goes_on(std::uint64_t at) const
    {
        return m_served != no_window && at + nearby >= m_served && at <= m_served + nearby;
    }

    struct window {
        std::unique_ptr<std::uint8_t[]> data;
        std::uint64_t index = no_window;
        std::size_t length = 0;
        std::uint64_t last_use = 0;
        std::uint64_t uses = 0;  // copies served after the one that loaded it
    };

    // Whether the last window loaded for a copy that did not go on from the
    // one before served enough other copies (while it is loaded, it may
    // still).
    bool windows_elsewhere_pay()
    {
        for (const auto& w : m_windows)
            if (w.index != no_window && w.index == m_elsewhere_window)
                m_elsewhere_pays = w.uses >= paying_uses;
        return m_elsewhere_pays;
    }

    const window* loaded(std::uint64_t index)
    {
        for (auto& w : m_windows) {
            if (w.index == index) {
                w.last_use = ++m_clock;
                ++w.uses;
                return &w;
            }
        }
        return nullptr;
    }

    const window& load(std::uint64_t index)
    {
        window* victim = &m_windows[0];
        for (auto& w : m_windows)
            if (w.last_use < victim->last_use)
                victim = &w;
        if (victim->index != no_window && victim->index == m_elsewhere_window)
            m_elsewhere_pays = victim->uses >= paying_uses;
        victim->uses = 0;
        if (!victim->data)
            victim->data.reset(new std::uint8_t[m_window_size]);
        victim->index = no_window;
        victim->length = 0;
        const std::uint64_t max_offset = static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max());
        // Beyond any file, a window has no bytes.
        if (index <= max_offset / m_window_size)
            victim->length = read(index * m_window_size, victim->data.get(), m_window_size);
        victim->index = index;
        victim->last_use = ++m_clock;
        return *victim;
    }

    // Reads up to `size` bytes at `offset`; fewer only at the end of the source.
    std::size_t read(std::uint64_t offset, std::uint8_t* into, std::size_t size)
    {
        if (offset != m_position) {
            // A read that hit the end of the source must not hinder the next one.
            m_source.clear();
            m_source.seekg(static_cast<std::streamoff>(offset));
        }
        std::size_t got = 0;
        if (m_source)
            got = read_up_to(m_source, into, size);
        if (m_source.bad())
            throw xdelta_exception("Failed to read " + std::to_string(size) + " bytes of the source at offset " +
                                   std::to_string(offset));
        m_position = got == size ? offset + got : no_window;
        return got;
    }

    std::istream& m_source;
    const std::size_t m_window_size;
    window m_windows[xdelta_patcher::read_ahead_windows];
    std::uint64_t m_clock = 0;
    std::uint64_t m_position = no_window;  // where the stream stands, when known
    std::uint64_t m_served = no_window;    // just after the last bytes served
    std::uint64_t m_elsewhere_window = no_window;
    bool m_elsewhere_pays = true;
};

// Writes the target's pieces on a thread of its own, in order, while the
// decoder builds the next ones in the same window: the pieces stay valid
// until the window is finished, and drain() is called before the decoder
// goes on to the next window. The first failed write is raised by the next
// write() or drain() on the caller's thread; the destructor drops what is
// not written yet and returns once the thread has ended.
class output_writer {
public:
    explicit output_writer(std::ostream& output) : m_output(output), m_thread([this] { run(); }) {}

    ~output_writer()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
            m_queue.clear();
        }
        m_work.notify_one();
        m_thread.join();
    }

    output_writer(const output_writer&) = delete;
    output_writer& operator=(const output_writer&) = delete;

    void write(const std::uint8_t* data, std::size_t size, std::uint64_t offset)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            raise_failure();
            m_queue.push_back(piece{data, size, offset});
        }
        m_work.notify_one();
    }

    // Waits until every queued piece is written.
    void drain()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_drained.wait(lock, [&] { return m_failure || (m_queue.empty() && !m_busy); });
        raise_failure();
    }

private:
    struct piece {
        const std::uint8_t* data;
        std::size_t size;
        std::uint64_t offset;
    };

    void raise_failure()  // with m_mutex held
    {
        if (m_failure)
            std::rethrow_exception(m_failure);
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_work.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            if (m_stopping)
                return;
            const piece p = m_queue.front();
            m_queue.pop_front();
            m_busy = true;
            lock.unlock();
            std::exception_ptr failure;
            try {
                m_output.write(reinterpret_cast<const char*>(p.data), static_cast<std::streamsize>(p.size));
                if (!m_output)
                    throw xdelta_exception("Failed to write the patched output at offset " + std::to_string(p.offset));
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            m_busy = false;
            if (failure && !m_failure) {
                m_failure = failure;
                m_queue.clear();
            }
            if (m_failure || m_queue.empty())
                m_drained.notify_one();
        }
    }

    std::ostream& m_output;
    std::mutex m_mutex;
    std::condition_variable m_work;     // a piece queued, or stopping
    std::condition_variable m_drained;  // the queue ran dry, or a write failed
    std::deque<piece> m_queue;
    bool m_busy = false;  // a piece is being written
    bool m_stopping = false;
    std::exception_ptr m_failure;
    std::thread m_thread;  // last: started once the rest is ready
};

}  // namespace

// Holds only settings: a patcher can apply any number of deltas.
struct xdelta_patcher::impl {
    std::size_t read_ahead;
    bool verify_checksums;

    void patch(std::istream& source, std::istream& delta, std::ostream& output, const progress_function& progress);
};

void xdelta_patcher::impl::patch(std::istream& source, std::istream& delta, std::ostream& output,
                                 const progress_function& progress)
{
    vcdiff::decoder_options options;
    options.verify_checksums = verify_checksums;
    vcdiff::decoder decoder(options);
    source_reader reader(source, read_ahead);
    output_writer writer(output);  // after the decoder: gone before its window
    std::vector<std::uint8_t> input(block_size);
    std::uint64_t delta_read = 0;

    for (;;) {
        const std::size_t n = read_up_to(delta, input.data(), input.size());
        if (delta.bad())
            throw xdelta_exception("Failed to read the delta after " + std::to_string(delta_read) + " bytes");
        const bool last = n < input.size();
        delta_read += n;
        if (progress)
            progress(delta_read);
        decoder.feed(input.data(), n);
        if (last)
            decoder.finish_input();

        for (bool more = true; more;) {
            const result r = decoder.decode();
            switch (r) {
            case result::got_header:
            case result::window_start:
                break;
            case result::window_finish:
                // The next window may reuse this one's memory.
                writer.drain();
                break;
            case result::need_source:
                decoder.source_copied(
                    reader.copy(decoder.source_offset(), decoder.source_destination(), decoder.source_size()));
                break;
            case result::output_ready:
                if (decoder.output_size() != 0)
                    writer.write(decoder.output_data(), decoder.output_size(), decoder.output_offset());
                decoder.consume_output();
                break;
            case result::need_input:
            case result::finished:
                more = false;
                break;
            default:
                decoder_failure(decoder, r);
            }
        }
        if (last)
            break;
    }

    writer.drain();
    output.flush();
    if (!output)
        throw xdelta_exception("Failed to flush the patched output");
}

xdelta_patcher::xdelta_patcher(std::size_t read_ahead, bool verify_checksums)
    : m_impl(std::make_unique<impl>(impl{
          std::max<std::size_t>(1, (std::min<std::size_t>(read_ahead, max_read_ahead) + block_size - 1) / block_size) *
              block_size,
          verify_checksums}))
{
}

xdelta_patcher::~xdelta_patcher() = default;

void xdelta_patcher::patch(std::istream* source, std::istream* delta, std::ostream* output,
                           const progress_function& progress)
{
    if (source == nullptr || delta == nullptr || output == nullptr)
        throw xdelta_exception("Failed to initialize XDelta3");
    try {
        m_impl->patch(*source, *delta, *output, progress);
    } catch (const xdelta_exception&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw xdelta_exception("Out of memory during XDelta3 patching");
    } catch (const std::exception& e) {
        // A progress function or a stream configured to throw.
        throw xdelta_exception(std::string("XDelta3 patching interrupted: ") + e.what());
    }
}

}  // namespace vyro::pipeline
