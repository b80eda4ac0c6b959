// The check of a header's "I/O thread only": in a build with the tests, while
// an I/O thread runs, an entry of such a class or of the server's own I/O
// functions called from any other thread aborts, naming the entry; with no
// I/O thread running, the one thread that drives an object passes. A mark
// lasts as long as its scope: a caller that stood in for the I/O thread (a
// detached connection's calls) is not marked once the call has returned.
#include "io_thread.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api_test_support.hpp"
#include "inline_decode_clock.hpp"
#include "message_admission.hpp"
#include "metered_socket.hpp"
#include "read_gate.hpp"
#include "read_switch.hpp"
#include "server_impl.hpp"
#include "vyro/api/message_protocol_json.hpp"

namespace vyro::api::detail {
namespace {

// An I/O thread of the test's own: marked from its start until the object
// goes.
class running_io_thread {
public:
    running_io_thread()
        : m_thread([this] {
              const io_thread_scope marked;
              std::unique_lock<std::mutex> lock(m_mutex);
              m_marked = true;
              m_changed.notify_all();
              m_changed.wait(lock, [this] { return m_done; });
          })
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_marked; });
    }
    ~running_io_thread()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
            m_changed.notify_all();
        }
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_marked = false;
    bool m_done = false;
    std::thread m_thread;
};

// What a read switch asks of the library: nothing happens.
struct idle_library {
    void pause() {}
    void resume() {}
    bool reading() const { return false; }
    bool open() const { return true; }
};

struct entry_case {
    const char* name;
    // The regular expression the abort's line matches: the entry's name and
    // its header.
    const char* names;
    std::function<void()> call;
};

const entry_case entry_cases[] = {
    {"read_gate::hold", "function hold, file .*read_gate.hpp",
     [] {
         read_gate gate;
         gate.hold(read_gate::reason::turn);
     }},
    {"read_switch::pause", "function pause, file .*read_switch.hpp",
     [] {
         read_switch reading;
         idle_library library;
         reading.pause(library);
     }},
    {"message_admission::frame", "function frame, file .*message_admission.hpp",
     [] {
         message_admission admission;
         admission.frame(10, true);
     }},
    {"inline_decode_clock::may_decode_inline", "function may_decode_inline, file .*inline_decode_clock.hpp",
     [] {
         inline_decode_clock clock;
         clock.may_decode_inline(1000, inline_decode_clock::clock::now());
     }},
    {"metered_socket_connection::read_issued", "function read_issued, file .*metered_socket.hpp",
     [] {
         metered_socket_connection socket;
         socket.read_issued();
     }},
};

TEST(io_thread, entries_called_off_the_running_io_thread_abort_naming_the_entry)
{
    ASSERT_TRUE(io_thread_checks()) << "the tests' build checks the I/O thread's entries";
    // Other threads run meanwhile: the dying call runs in a program of its
    // own, not in a fork of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No I/O thread: the one thread that drives them passes.
    for (const auto& c : entry_cases) {
        SCOPED_TRACE(c.name);
        c.call();
    }
    {
        const running_io_thread io;
        for (const auto& c : entry_cases) {
            SCOPED_TRACE(c.name);
            EXPECT_DEATH(c.call(), std::string("I/O thread.*") + c.names);
        }
        // On the I/O thread itself they pass.
        std::thread([] {
            const io_thread_scope marked;
            for (const auto& c : entry_cases)
                c.call();
        }).join();
    }
    // Its mark went with it.
    for (const auto& c : entry_cases) {
        SCOPED_TRACE(c.name);
        c.call();
    }
}

TEST(io_thread, a_mark_lasts_as_long_as_its_scope_and_nested_ones_keep_it)
{
    EXPECT_FALSE(on_io_thread());
    {
        const io_thread_scope outer;
        EXPECT_TRUE(on_io_thread());
        {
            const io_thread_scope inner;
            EXPECT_TRUE(on_io_thread());
        }
        EXPECT_TRUE(on_io_thread());
        bool other_thread_marked = true;
        std::thread([&] { other_thread_marked = on_io_thread(); }).join();
        EXPECT_FALSE(other_thread_marked) << "a thread's mark is its own";
    }
    EXPECT_FALSE(on_io_thread());
}

}  // namespace
}  // namespace vyro::api::detail

namespace vyro::api {
namespace {

// A running server: its own entries called from the test's thread abort.
class io_thread_server_test : public testing::server_fixture {};

TEST_F(io_thread_server_test, the_servers_own_entries_called_off_its_io_thread_abort)
{
    ASSERT_TRUE(detail::io_thread_checks());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto& server = impl();
    const server::impl::connection_t nobody;
    EXPECT_DEATH(server.on_websocket_message(nobody, nullptr), "I/O thread.*function on_websocket_message");
    EXPECT_DEATH(server.on_websocket_connection_close(nobody), "I/O thread.*function on_websocket_connection_close");
}

// The test's thread drives a detached connection of a server never bound.
class detached_connection_test : public testing::unbound_server_fixture {
protected:
    std::string router_name() const override { return "io_thread"; }
};

// The caller stands in for the I/O thread during each call and is not
// marked afterwards: it used to stay marked for the rest of the process, so
// that every later check on that thread passed, whatever it called as.
TEST_F(detached_connection_test, the_caller_stands_in_for_the_io_thread_only_during_each_call)
{
    const auto connection = impl().open_detached_connection();
    EXPECT_FALSE(detail::on_io_thread());
    impl().dispatch_frame(connection, std::make_shared<message_protocol_json>(),
                          R"({"msgId":"1","verb":"GET","path":"/nowhere"})");
    EXPECT_FALSE(detail::on_io_thread());
    impl().run_posted();
    EXPECT_FALSE(detail::on_io_thread());

    // With an I/O thread running elsewhere, this thread's call is off it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto& server = impl();
    const detail::running_io_thread io;
    EXPECT_DEATH(server.on_websocket_message(connection, nullptr), "I/O thread.*function on_websocket_message");
}

}  // namespace
}  // namespace vyro::api
