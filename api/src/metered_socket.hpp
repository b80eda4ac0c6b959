#pragma once
// The websocket library's socket component for the local API server: the
// stock TCP one, through which every read passes a frame meter
// (frame_meter.hpp) before the library sees its bytes.
//
// The library reserves a data frame's payload as soon as it has its
// header (asking nobody for a continuation frame, and for a first frame
// only whether to refuse it); here the server's connection reader
// (connection_reader.hpp) is asked first (`on_data_frame`, with the
// frame's payload size). When it says no
// (its user has no room yet, and the server's read gate now holds the
// connection), the read is cut before that header's last byte and the
// rest is kept: the library, whose reading the gate paused, issues no new
// read, and the read it issues once resumed is given the kept bytes first,
// without touching the socket.
//
// No client ends the I/O thread: an exception out of the library's read or
// write handler (an allocation the library makes for what the client sent,
// `std::bad_alloc`) is caught here, where it is known whose it is, and
// handed to `on_failure`, which closes that one connection; the handler's
// connection then issues no further read of its own. The library's
// handlers reach it through its strand and the I/O executor, and that
// executor does not let an exception through: it keeps it for the I/O
// loop to rethrow once the whole completion has run, where nobody knows
// whose it was, and the connection, with no read of its own left, would
// hold its charges and its slot for good. The guard takes such a kept
// exception back before its completion returns.
//
// The stream also tells whether the library has a read under way (from its
// call to the end of its handler) and when a read's handler ended without
// issuing another (`on_read_ended`): the library's reading was paused under
// it, and whoever paused it may resume it now (read_switch.hpp).
//
// Threads: the I/O thread only (the library's reads), checked at each entry
// of the stream and of the reader's bookkeeping (io_thread.hpp).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/asio/execution/execute.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <websocketpp/transport/asio/security/none.hpp>

#include "frame_meter.hpp"
#include "io_thread.hpp"
#include "vyro/kit/tcp_progress.hpp"

namespace vyro::api::detail {

class metered_socket_connection;

// What the library's transport reads and writes through.
class metered_stream {
public:
    using socket_type = boost::asio::ip::tcp::socket;
    using executor_type = socket_type::executor_type;
    using lowest_layer_type = socket_type::lowest_layer_type;

    explicit metered_stream(metered_socket_connection& owner) : m_owner(owner) {}

    executor_type get_executor();
    lowest_layer_type& lowest_layer();
    socket_type::native_handle_type native_handle();
    template <typename option_t>
    void set_option(const option_t& option, boost::system::error_code& error)
    {
        lowest_layer().set_option(option, error);
    }

    template <typename buffers_t, typename handler_t>
    void async_read_some(const buffers_t& buffers, handler_t&& handler);

    template <typename buffers_t, typename handler_t>
    void async_write_some(const buffers_t& buffers, handler_t&& handler);

private:
    metered_socket_connection& m_owner;
};

class metered_socket_connection : public websocketpp::transport::asio::basic_socket::connection {
public:
    using type = metered_socket_connection;
    using ptr = std::shared_ptr<type>;

    metered_socket_connection() : m_stream(*this) {}

    // What the transport reads and writes with.
    metered_stream& get_socket() { return m_stream; }

    // Asked, on the I/O thread, for each data frame (its payload's size,
    // and whether it begins a message) before its header reaches the
    // library; false: not now (the caller has paused the connection's
    // reading and will resume it once the frame may come). Unset: every
    // frame may come.
    std::function<bool(std::uint64_t, bool)> on_data_frame;
    // Told, on the I/O thread, what a read or write handler threw (after it
    // was caught). Unset: logged nowhere, the connection left as it is.
    std::function<void(const char*)> on_failure;
    // Told, on the I/O thread, that a read's handler ended and the library
    // issued no further read.
    std::function<void()> on_read_ended;

    // A read of the library's is under way: issued, its handler not ended.
    bool reading() const
    {
        VYRO_API_IO_THREAD_ONLY();
        return m_reads != 0;
    }

    // Tests: the next `count` read handlers of any connection throw
    // std::bad_alloc where the library's would (inside the library's
    // handler, run through the I/O executor).
    static std::atomic<int>& failing_reads()
    {
        static std::atomic<int> count{0};
        return count;
    }
    // How many handlers' failures were handed to on_failure, process-wide.
    static std::atomic<std::size_t>& failed_handlers()
    {
        static std::atomic<std::size_t> count{0};
        return count;
    }

    // Runs a library handler; what it throws goes to on_failure, and so
    // does what the I/O executor kept of it.
    template <typename run_t>
    void guarded(run_t&& run) noexcept
    {
        try {
            run();
            // Nothing else ran on this thread within this completion: what
            // the executor kept now is this handler's.
            if (auto* thread = boost::asio::detail::thread_context::thread_call_stack::top())
                thread->rethrow_pending_exception();
        } catch (const std::exception& e) {
            _failed(e.what());
        } catch (...) {
            _failed("an exception of unknown type");
        }
    }

    // The bytes of `data` that may go on to the library; the rest is kept
    // and given to the next read.
    std::size_t pass(std::uint8_t* data, std::size_t size, bool from_kept)
    {
        VYRO_API_IO_THREAD_ONLY();
        const std::size_t passed = m_meter.scan(data, size, [this](std::uint64_t payload, bool first) {
            return !on_data_frame || on_data_frame(payload, first);
        });
        if (from_kept)
            m_kept.erase(0, passed);
        else if (passed < size)
            m_kept.assign(reinterpret_cast<const char*>(data) + passed, size - passed);
        return passed;
    }
    std::string& kept()
    {
        VYRO_API_IO_THREAD_ONLY();
        return m_kept;
    }

    // The time the server kept bytes of this client waiting unread: the
    // I/O thread was busy with others (or not running). A read asked for
    // while bytes were already there (in the socket, or kept) waited from
    // its asking to its handler; one asked for before they came waited from
    // when they were all there, which the kernel tells as the age of the
    // last segment (at its handler, or when the sweep finds them unread,
    // `unread_found`). Time the server spends on the bytes it took, and
    // time it waits for bytes the client has not sent, are not in it. Told
    // when a read is asked for (`ready`: bytes were there) and when its
    // handler runs; `server_time` gives what has built up since it was
    // last asked (a read still waiting included) and starts again.
    void read_asked(bool ready)
    {
        VYRO_API_IO_THREAD_ONLY();
        m_asked = std::chrono::steady_clock::now();
        m_asked_ready = ready;
    }
    void read_done()
    {
        VYRO_API_IO_THREAD_ONLY();
        const auto now = std::chrono::steady_clock::now();
        if (!m_asked_ready)
            _bytes_waited_since(now);
        if (m_asked_ready)
            m_server_time += now - std::max(m_asked, m_counted_to);
        m_asked_ready = false;
    }
    // Bytes wait unread in the socket while a read is under way: if it was
    // asked for before they came, it is counted as waiting from then on.
    void unread_found(std::chrono::steady_clock::time_point now)
    {
        VYRO_API_IO_THREAD_ONLY();
        if (m_reads != 0 && !m_asked_ready)
            _bytes_waited_since(now);
    }
    std::chrono::steady_clock::duration server_time(std::chrono::steady_clock::time_point now)
    {
        VYRO_API_IO_THREAD_ONLY();
        auto time = m_server_time;
        m_server_time = {};
        if (m_asked_ready && now > std::max(m_asked, m_counted_to)) {
            time += now - std::max(m_asked, m_counted_to);
            m_counted_to = now;
        }
        return time;
    }
    // A read is issued; its handler is about to run.
    void read_issued()
    {
        VYRO_API_IO_THREAD_ONLY();
        ++m_reads;
    }
    std::weak_ptr<void> read_starts() const { return m_alive; }
    // Its handler ran: tells on_read_ended when no read followed it
    // (unless the connection object went with the handler).
    static void read_ended(const std::weak_ptr<void>& alive, metered_socket_connection& owner)
    {
        if (alive.expired() || owner.m_reads != 0 || !owner.on_read_ended)
            return;
        owner.guarded([&] { owner.on_read_ended(); });
    }
    void read_handled()
    {
        VYRO_API_IO_THREAD_ONLY();
        --m_reads;
    }

private:
    // The read asked for before its bytes came: they have all been there
    // since the last segment's arrival, and the read waited from then.
    // Asked of the kernel only when the read waited long enough to matter.
    void _bytes_waited_since(std::chrono::steady_clock::time_point now)
    {
        const auto from = std::max(m_asked, m_counted_to);
        if (now - from < std::chrono::milliseconds(1))
            return;
        const auto age = vyro::kit::tcp_since_last_received(get_raw_socket().native_handle());
        if (!age)
            return;
        m_asked_ready = true;
        m_counted_to = std::max(from, now - std::min<std::chrono::steady_clock::duration>(*age, now - from));
    }

    void _failed(const char* what) noexcept
    {
        failed_handlers().fetch_add(1);
        try {
            if (on_failure)
                on_failure(what);
        } catch (...) {
            // Nothing more can be done for it here: its connection issues
            // no further read, and the sweep or the client ends it.
        }
    }

    metered_stream m_stream;
    frame_meter m_meter;
    std::string m_kept;
    std::chrono::steady_clock::time_point m_asked{};
    bool m_asked_ready = false;
    // Up to where a read still waiting was counted already.
    std::chrono::steady_clock::time_point m_counted_to{};
    std::chrono::steady_clock::duration m_server_time{};
    std::size_t m_reads = 0;
    std::shared_ptr<void> m_alive = std::make_shared<char>();
};

class metered_socket_endpoint : public websocketpp::transport::asio::basic_socket::endpoint {
public:
    using type = metered_socket_endpoint;
    using socket_con_type = metered_socket_connection;
    using socket_con_ptr = socket_con_type::ptr;
};

inline metered_stream::executor_type metered_stream::get_executor() { return m_owner.get_raw_socket().get_executor(); }

inline metered_stream::lowest_layer_type& metered_stream::lowest_layer()
{
    return m_owner.get_raw_socket().lowest_layer();
}

inline metered_stream::socket_type::native_handle_type metered_stream::native_handle()
{
    return m_owner.get_raw_socket().native_handle();
}

template <typename buffers_t, typename handler_t>
void metered_stream::async_read_some(const buffers_t& buffers, handler_t&& handler)
{
    VYRO_API_IO_THREAD_ONLY();
    const boost::asio::mutable_buffer first = *boost::asio::buffer_sequence_begin(buffers);
    auto* data = static_cast<std::uint8_t*>(first.data());
    auto& owner = m_owner;
    owner.read_issued();
    if (!owner.kept().empty()) {
        owner.read_asked(true);
        const std::size_t size = std::min(first.size(), owner.kept().size());
        std::memcpy(data, owner.kept().data(), size);
        const std::size_t passed = owner.pass(data, size, true);
        boost::asio::post(get_executor(), [&owner, alive = owner.read_starts(),
                                           handler = std::forward<handler_t>(handler), passed]() mutable {
            owner.read_done();
            owner.read_handled();
            owner.guarded([&] { handler(boost::system::error_code(), passed); });
            metered_socket_connection::read_ended(alive, owner);
        });
        return;
    }
    boost::system::error_code unread_error;
    const std::size_t unread = owner.get_raw_socket().available(unread_error);
    owner.read_asked(!unread_error && unread > 0);
    // The transport's handler holds the connection (and so `owner`) until
    // it has run; after it, `alive` tells whether the connection is still
    // there.
    owner.get_raw_socket().async_read_some(
        boost::asio::buffer(first),
        [&owner, data, alive = owner.read_starts(),
         handler = std::forward<handler_t>(handler)](const boost::system::error_code& error, std::size_t read) mutable {
            owner.read_done();
            owner.read_handled();
            struct ended {
                const std::weak_ptr<void>& alive;
                metered_socket_connection& owner;
                ~ended() { metered_socket_connection::read_ended(alive, owner); }
            } after{alive, owner};
            owner.guarded([&] {
                const std::size_t passed = error || read == 0 ? read : owner.pass(data, read, false);
                if (!error && read != 0 && metered_socket_connection::failing_reads().load() > 0 &&
                    metered_socket_connection::failing_reads().fetch_sub(1) > 0) {
                    // The route the library's own handler takes (its strand
                    // dispatches through the I/O executor).
                    boost::asio::execution::execute(boost::asio::prefer(owner.get_raw_socket().get_executor(),
                                                                        boost::asio::execution::blocking.possibly),
                                                    [] { throw std::bad_alloc(); });
                    return;
                }
                handler(error, passed);
            });
        });
}

template <typename buffers_t, typename handler_t>
void metered_stream::async_write_some(const buffers_t& buffers, handler_t&& handler)
{
    VYRO_API_IO_THREAD_ONLY();
    auto& owner = m_owner;
    // The transport's handler holds the connection (and so `owner`).
    owner.get_raw_socket().async_write_some(
        buffers, [&owner, handler = std::forward<handler_t>(handler)](const boost::system::error_code& error,
                                                                      std::size_t written) mutable {
            owner.guarded([&] { handler(error, written); });
        });
}

}  // namespace vyro::api::detail
