#pragma once
// Helpers of the local API server's tests: a child process (the python
// clients) read line by line with deadlines, a collector of completed
// requests, an endpoint whose routes the test supplies, and a
// fixture that runs router, dispatch queue, server and the endpoint "api"
// like a host does. The content server's clients (http_test_support.hpp)
// share the namespace and can be included beside these.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vyro/testing/other_user.hpp"

#include <nlohmann/json.hpp>

#include "vyro/api/server.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/router/endpoint_base.hpp"
#include "vyro/router/router.hpp"
#include "vyro/testing/log_capture.hpp"

namespace vyro::api::testing {

using std::chrono::milliseconds;
// How many times slower than the usual (sanitized) build the tests run: the
// ThreadSanitizer build sets it (api/CMakeLists.txt). Time bounds that
// separate "answered" from "stalled" and memory bounds that include the
// sanitizer's own bookkeeping are multiplied by it; a bound that must hold
// exactly (a share, a count) is not.
constexpr int slowdown = VYRO_TEST_SLOWDOWN;
constexpr milliseconds generous{20000 * slowdown};
// How long a child process may take to say it has started (see
// child::count_from_start): no test times a process's start, so this is
// only a backstop for one that never does.
constexpr milliseconds start_patience{120000 * slowdown};
// Which sanitizer the tests are built with: clang names it by
// __has_feature, GCC by a macro.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VYRO_API_TEST_TSAN 1
#endif
#if __has_feature(address_sanitizer)
#define VYRO_API_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VYRO_API_TEST_TSAN 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VYRO_API_TEST_ASAN 1
#endif
#if defined(VYRO_API_TEST_TSAN) || defined(VYRO_API_TEST_ASAN)
#define VYRO_API_TEST_SANITIZED 1
#endif
// What the process's resident memory grows by for each byte the server
// holds: ThreadSanitizer keeps four bytes of shadow for each byte touched,
// so a bound on growth in resident memory is multiplied by it.
#if defined(VYRO_API_TEST_TSAN)
constexpr std::size_t resident_factor = 5;
#else
constexpr std::size_t resident_factor = 1;
#endif
// A second of a plain build is this many under the sanitizers, on a loaded
// machine, for work of megabytes (copies, parsing) that they slow more than
// the rest (ThreadSanitizer's `slowdown` comes on top).
#if defined(VYRO_API_TEST_SANITIZED)
constexpr int sanitizer_factor = 3;
#else
constexpr int sanitizer_factor = 1;
#endif
// How much slower than alone the machine runs work over a span: a thread
// started with it spins for `work` of its own processor time, pauses for
// `pause`, and again, until the span ends; what its spinning took on the
// clock over its processor time is the factor (about 1 on an idle machine,
// about the runnable threads over the cores on a loaded one). A reference
// beside what it bounds: made when the wait it bounds begins, read when it
// ends. It costs a core `work` in each `work` + `pause` at most.
class machine_slowdown {
public:
    static constexpr milliseconds work{20};
    static constexpr milliseconds pause{200};
    machine_slowdown();
    ~machine_slowdown();
    machine_slowdown(const machine_slowdown&) = delete;
    machine_slowdown& operator=(const machine_slowdown&) = delete;
    // Ends the span (once the spinning under way has ended, the first
    // included); at least 1.
    double factor();

private:
    std::mutex m_mutex;
    std::condition_variable m_ended;
    bool m_ending = false;
    double m_factor = 1.0;
    std::thread m_thread;
};
// How long another user's work may make root's request wait: a second of
// a plain build, times the sanitizers' factors, on a machine that runs work
// `machine` times slower than alone (machine_slowdown's factor beside the
// wait: the work that may come before root's, one turn of each other
// user's, takes that much longer); or four times what the same takes alone
// at that moment, on a machine slower still.
inline milliseconds answer_bound(milliseconds lone, double machine = 1.0)
{
    const double floor = 1000.0 * sanitizer_factor * slowdown * std::max(1.0, machine);
    return std::max(milliseconds(static_cast<long long>(floor)), 4 * lone);
}
// VYRO_TEST_FULL_SCALE=1: the attack tests run at the size of the attacks
// they stand for (100,000 duplicate subscriptions, 60,000 connections
// closed at once), by hand, alone, in a build without sanitizers. Left
// unset they run scaled to what a loaded two-core machine finishes beside
// the other tests.
bool full_scale();

// A child process with pipes to its standard input and output.
class child {
public:
    // `environment`: "NAME=value" entries added to this process's own.
    explicit child(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {});
    ~child();
    // The child prints `line` before anything else once it has started
    // (the python clients do, see start_python): from then on each wait
    // below counts its time-out from the later of its call and that line,
    // and until the line comes it may also take start_patience. So a
    // process slow to start on a loaded machine does not spend the time a
    // test gives the server. Called before the first wait.
    void count_from_start(const std::string& line);
    // The next output line, or "" at end of output or after the timeout.
    std::string read_line(milliseconds timeout = generous);
    // Reads lines until one starts with `prefix`; returns it ("" if none).
    std::string read_until(const std::string& prefix, milliseconds timeout = generous);
    void write_line(const std::string& line);
    // Every line read so far.
    const std::vector<std::string>& lines() const { return m_lines; }
    // Waits for the process to end; its exit code, or 128 + the signal that
    // ended it. What it prints meanwhile is kept for read_line, so a child
    // that writes more than a pipe holds still ends. One still running after
    // `limit` is killed and reaped, and the test fails naming it with what
    // it printed; -1 then.
    int wait(milliseconds limit = generous);

private:
    // Appends what the child wrote to m_buffer, less its start line;
    // false at the end of its output.
    bool read_some();
    // When a wait begun at `began` with `timeout` ends (see
    // count_from_start).
    std::chrono::steady_clock::time_point deadline(std::chrono::steady_clock::time_point began,
                                                   milliseconds timeout) const;
    std::string next_line(std::chrono::steady_clock::time_point began, milliseconds timeout);

    std::string m_program;
    int m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
    std::vector<std::string> m_lines;
    bool m_reaped = false;
    std::string m_start_line;
    bool m_started = true;
    std::chrono::steady_clock::time_point m_started_at;
};

// Whether attacker tests can run their attacker as uid 65534 (we are root).
bool can_run_as_nobody();
// The number a client's line gives after `prefix` ("ANSWERS 17"); 0 for
// another line.
std::size_t number_after(const std::string& line, const std::string& prefix);
// The python client (ws_client.py session) with a script; as uid 65534 when
// `as_nobody` (the caller checks can_run_as_nobody first).
std::unique_ptr<child> start_session(std::uint16_t port, const nlohmann::json& script, bool as_nobody = false);
// The python client's other modes (see ws_client.py), as uid 65534 when
// `as_nobody`: "hold", "tcp", and "raw" with its arguments.
std::unique_ptr<child> start_client(const std::vector<std::string>& arguments, bool as_nobody);
// Local users of the share tests: the attacker (nobody) and a second,
// ordinary user, a uid no account or process has (neither is the test's
// own, root).
constexpr unsigned attacker_uid = vyro::testing::other_uid;
inline unsigned second_uid() { return vyro::testing::third_uid(); }
// The python client as the given user (the caller checks can_run_as_nobody).
std::unique_ptr<child> start_client_as(unsigned uid, const std::vector<std::string>& arguments);
std::unique_ptr<child> start_session_as(unsigned uid, std::uint16_t port, const nlohmann::json& script);
// This process's resident memory, in bytes (VmRSS).
std::size_t resident_bytes();
// This process's address space, in bytes (VmSize).
std::size_t address_space_bytes();
// The python client's hand-made websocket handshake ("raw" mode); its output
// lines.
std::vector<std::string> raw_websocket_client(std::uint16_t port, const std::string& mode, const std::string& origin,
                                              const std::string& protocols);
// The JSON of a "FRAME {...}" line's text ({} when it is none).
nlohmann::json frame_of(const std::string& line);
// Every frame the child printed, in order.
std::vector<nlohmann::json> frames_of(const child& client);
// The counts by result code of a client's RESULTS line (empty when none
// came within `timeout`: the python clients' own time-out by default).
nlohmann::json results_of(child& client, milliseconds timeout = std::chrono::seconds(300));
// For a failure's message: the last `count` lines a child printed, and the
// last `count` warnings and errors a capture holds (each cut to 300
// characters).
std::string last_lines(const child& client, std::size_t count = 8);
std::string last_warnings(const vyro::testing::log_capture& log, std::size_t count = 20);
// Steps of a python client's session script: a GET of the server's own
// route (its answer tells that every earlier frame was read), and a remote
// router's hello with `uid` as its name.
nlohmann::json sync_step(const std::string& id = "sync");
nlohmann::json hello_step(const std::string& uid);
// The steps of a subscriber: SUBSCRIBE to `path`, a sync (so the server has
// taken the subscription), the event "ready", then `reading`.
nlohmann::json subscriber_steps(const std::string& path, const nlohmann::json& reading);

// Fresh connections, the probes of the attack tests: what one took from
// its connect, by the client's own clock (so that a test reading its lines
// late does not count), to its greeting and to its GET's answer; -1 for
// what never came.
struct fresh_times {
    long long greeted = -1;
    long long answered = -1;
};
// A fresh connection of `uid` (0: this process's user) to `port`: greeted,
// it sends a GET of the server's own route, takes the answer and closes.
std::unique_ptr<child> start_fresh(std::uint16_t port, unsigned uid, int timeout_seconds);
fresh_times times_of(child& client, milliseconds timeout);
// Once a second, `count` times: a fresh connection of each of `uids` at
// once, each greeted and answered within answer_bound of what the same
// takes alone at that moment (a fresh connection to a server of its own,
// this program run again, serving nobody else, started beside them: the
// slower of this round's and the round before) and of how much slower the
// machine ran work meanwhile (machine_slowdown beside each round); failures
// are the caller's test's. Three rounds past it settle the matter: the
// probing stops there, so that a server that stalls fails in time. The
// slowest answer (ms), -1 for one that never came; the times of all go to
// the test's record ("probes_ms" and "reference_ms", then `label`; each
// reference with the round's slowdown, "110/151x2.5").
long long probe_every_second(std::uint16_t port, const std::vector<unsigned>& uids, int count,
                             const std::string& label = "");

// Completed requests, in the order their callbacks ran. A send that fans
// out calls its callback once per route; the callbacks share the
// collector's state, so one that runs after the test stopped waiting (or
// after the collector is gone) writes into memory still alive.
class collector {
public:
    vyro::router::completion_callback_t callback();
    bool wait_for_count(std::size_t count, milliseconds timeout = generous);
    std::vector<std::shared_ptr<vyro::router::request>> requests();

private:
    struct state {
        std::mutex mutex;
        std::condition_variable condition;
        std::vector<std::shared_ptr<vyro::router::request>> requests;
    };
    std::shared_ptr<state> m_state = std::make_shared<state>();
};

class test_endpoint : public vyro::router::endpoint_base {
public:
    explicit test_endpoint(const std::string& name) : endpoint_base(name, nullptr) {}
    std::function<void(test_endpoint&)> routes;
    void on_register() override
    {
        if (routes)
            routes(*this);
    }
};

// Registers SET `path` on `e`: answers with the size of the uid it was sent
// (a remote_router_connection payload), so that a large SET costs its
// sender and not its answer.
void register_size_echo(test_endpoint& e, const std::string& path);

// Registers GET `path` on `e`: answers with what it was sent (a
// remote_router_connection payload), an answer as large as its request.
void register_echo(test_endpoint& e, const std::string& path);

// Registers GET `path` on `e`: answers with the size of the payload it was
// sent (a remote_router_connection), so that a large GET costs its sender
// its reading, not its answer, and the handler keeps no copy of its own
// that the server's memory would be blamed for.
void register_sized_get(test_endpoint& e, const std::string& path);
// A GET of the "/sized" route (register_sized_get) with msg_id `id`.
nlohmann::json sized_get(const std::string& id);
// What a worker's decode of the JSON text of `message` with a payload of
// `size` letters in its "uid" (as a client's send_sized step writes it) is
// charged besides its frame while it runs: its starting charge, or the most
// it asks of its room if more. The routes of this process's router name the
// payload's template.
std::size_t sized_decode_hold(const nlohmann::json& message, std::size_t size);
// A JSON session that is greeted ("EVENT greeted"), waits for a line on its
// standard input, then sends `message` with a payload of `size` letters in
// `frames` frames, reads its result (RESULTS) and closes.
nlohmann::json sized_on_word(const nlohmann::json& message, std::size_t size, int frames = 1);
// Every close a client printed ("CLOSED 1008 message too slow").
std::vector<std::string> closes_of(const child& client);

vyro::router::config test_router_config();

// A host: router "tests", background queue, server on a port the system
// picks (m_port once started) with the given subprotocols, the endpoint
// "api" and the test's endpoint, started.
class server_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Routes of the test's endpoint, registered at start-up.
    virtual void routes(test_endpoint&) {}
    virtual server_parameters parameters();

    vyro::router::router& the_router() { return *vyro::util::singleton<vyro::router::router>::instance(); }
    server::impl& impl() { return server::instance()->get_impl(); }
    // Sends through the router and waits for the completed request (null
    // if it was not completed within `timeout`).
    std::shared_ptr<vyro::router::request> round_trip(vyro::protocol::Message_Verb verb, const std::string& path,
                                                      const google::protobuf::Message* payload = nullptr,
                                                      milliseconds timeout = generous);
    // Every route of the router (GET "/routes"); a failure of the test if
    // the router gives no list: behind an attacker's hundreds of thousands
    // of routes on a loaded machine it may take minutes.
    vyro::protocol::Routes all_routes();
    // How many of them have `verb` and a path starting with `prefix`.
    std::size_t routes_with_prefix(vyro::protocol::Message_Verb verb, const std::string& prefix);

    // A client of `uid` (0: this process's user), connected and greeted,
    // that asks for the list of remote routers when told to.
    struct probe {
        std::unique_ptr<child> client;
        // The time from the word to the answer.
        std::chrono::milliseconds ask();
    };
    probe start_probe(unsigned uid, int timeout_seconds);
    // A session of `uid` that runs `steps`, syncs, says "ready" and drops its
    // connection when told to; returned once it has run them.
    std::unique_ptr<child> start_hostile(unsigned uid, nlohmann::json steps, int timeout_seconds);

    vyro::testing::log_capture m_log{vyro::kit::log_debug};
    std::uint16_t m_port = 0;
};

// A host whose tests run clients as other users: skipped unless they can
// (root, and setpriv).
class clients_as_other_users_fixture : public server_fixture {
protected:
    void SetUp() override;
};

// The same at the product's log level: a debug line per message, kept by
// the capture, would cost the I/O thread more than the message. Dozens of
// python clients starting beside other tests send their upgrade seconds
// after their connect: the handshake's time-out is the bounds tests', not
// these.
class other_users_fixture : public clients_as_other_users_fixture {
protected:
    void SetUp() override;
    server_parameters parameters() override;
};

// A server never bound to a port (its I/O thread never runs; a test drives
// its functions itself), a router named `router_name()` with the server's
// endpoint, started and stopped around each test. `parameters()` may set
// limits; the ports and protocols are the fixture's.
class unbound_server_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual std::string router_name() const { return "unbound"; }
    virtual server_parameters parameters() { return server_parameters(); }
    server::impl& impl() { return server::instance()->get_impl(); }
};

// This process's router made a remote router (service "svc") named `name`
// that links to a server on `port`: the side of a child process. The
// caller registers its endpoints, starts it, and shuts it down and
// destroys the singleton at its end.
vyro::router::router& create_remote_router(const std::string& name, std::uint16_t port);

}  // namespace vyro::api::testing
