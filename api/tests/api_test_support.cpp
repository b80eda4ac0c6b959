/*
 * Support code for tests that drive the API server from outside, through client processes and
 * in-process routers. A child wraps a spawned program whose lines are read against deadlines; the
 * client helpers run ws_client.py with a JSON script of steps and turn its printed lines back into
 * frames, results and timings. The fixtures build the router, then the server, then the endpoints,
 * and take them down with the router stopped first. probe_every_second joins the two sides: it
 * times fresh connections to the tested server against the same connection to a reference server
 * in another process, and allows for how much the machine slows work.
 */
#include "api_test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "server_impl.hpp"
#include "vyro/api/message_protocol_json.hpp"
#include "vyro/api/routes.hpp"
#include "vyro/api/server_endpoint.hpp"
#include "vyro/protocol/api.pb.h"
#include "vyro/util/dispatch.hpp"
#include "vyro/util/memory_room.hpp"

// POSIX leaves it to the program to declare environ.
extern char** environ;

namespace vyro::api::testing {

// Spawns argv[0] with its standard input and output on pipes and its standard error inherited.
// argv must not be empty, and argv[0] must be a path, since posix_spawn does not search PATH. The
// extra variables come after the inherited ones.
child::child(const std::vector<std::string>& argv, const std::vector<std::string>& environment)
{
    // The pointer arrays for the variables and the arguments borrow the strings of the parameters,
    // so they are good only until the constructor returns; the spawned program gets its own
    // copies.
    std::vector<char*> variables;
    for (char** variable = environ; *variable != nullptr; ++variable)
        variables.push_back(*variable);
    for (const auto& variable : environment)
        variables.push_back(const_cast<char*>(variable.c_str()));
    variables.push_back(nullptr);
    // Close-on-exec keeps the pipes out of other children: one that inherited in[1] would hold
    // this child's input open after the test closed it. The copies that dup2 makes on 0 and 1 do
    // not carry the flag.
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), variables.data());
    // The parent then closes its copies of the child's ends. While it held out[1] itself, a read
    // of m_out would never reach end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
    if (error != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    m_pid = pid;
    // The words are kept for the failure message of wait. They are cut at 200 characters because a
    // session carries its whole JSON script as an argument.
    for (const auto& word : argv)
        m_program += (m_program.empty() ? "" : " ") + word;
    if (m_program.size() > 200)
        m_program = m_program.substr(0, 200) + "...";
}

// Closes the input, then kills a child nobody waited for and reaps it, so that no zombie is left.
// Once reaped, the pid may belong to another process, hence the check of m_reaped before the
// signal.
child::~child()
{
    if (m_in >= 0)
        ::close(m_in);
    if (!m_reaped && m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0)
        ::close(m_out);
}

// Makes time-outs run from the moment the child prints `line` instead of from the spawn. Call it
// before the first read: read_some looks for the line only while m_started is false.
void child::count_from_start(const std::string& line)
{
    m_start_line = line;
    m_started = false;
}

// Until the child has started, it gets start_patience on top of the time-out. Afterwards the
// time-out counts from the later of the request and the start: asked at 0 s, started at 7 s, with
// a time-out of 5 s, the deadline is 12 s.
std::chrono::steady_clock::time_point child::deadline(std::chrono::steady_clock::time_point began,
                                                      milliseconds timeout) const
{
    if (!m_started)
        return began + start_patience + timeout;
    return std::max(began, m_started_at) + timeout;
}

std::string child::read_line(milliseconds timeout) { return next_line(std::chrono::steady_clock::now(), timeout); }

// Returns the next full line without its newline. An empty string means the deadline passed or the
// output ended, but also a blank line from the child; read_until tells these apart by m_out,
// m_buffer and the clock.
std::string child::next_line(std::chrono::steady_clock::time_point began, milliseconds timeout)
{
    for (;;) {
        // A line already in the buffer is handed out even when the deadline has passed, and
        // without a system call.
        auto newline = m_buffer.find('\n');
        if (newline != std::string::npos) {
            std::string line = m_buffer.substr(0, newline);
            m_buffer.erase(0, newline + 1);
            // Every line taken out is kept, also those that read_until passes over, so that a
            // failure can show what came before.
            m_lines.push_back(line);
            return line;
        }
        // Worked out anew in each turn, because read_some may have noted the start meanwhile and
        // so moved the deadline.
        const auto left =
            std::chrono::duration_cast<milliseconds>(deadline(began, timeout) - std::chrono::steady_clock::now());
        if (left.count() <= 0 || m_out < 0)
            return {};
        // Zero means the time ran out and a negative result is mostly an interrupting signal; both
        // go back to the check of the deadline.
        pollfd descriptor{m_out, POLLIN, 0};
        if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0)
            continue;
        read_some();
    }
}

// Does one read into m_buffer and returns false only when the output is over. The caller polls
// first, since the read blocks on an empty pipe.
bool child::read_some()
{
    char chunk[65536];
    const auto n = ::read(m_out, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR)
        return true;
    if (n <= 0) {
        ::close(m_out);
        m_out = -1;
        // A child that ends without a line counts as started now, or deadline would go on granting
        // it start_patience.
        if (!m_started) {
            m_started = true;
            m_started_at = std::chrono::steady_clock::now();
        }
        return false;
    }
    m_buffer.append(chunk, static_cast<std::size_t>(n));
    // The start is judged once, when the first newline arrives. A first line that is still
    // incomplete stays in the buffer until a later read completes it.
    const auto newline = m_started ? std::string::npos : m_buffer.find('\n');
    if (newline != std::string::npos) {
        // Whatever its first line, the child runs: only its own start line
        // is taken out.
        if (m_buffer.compare(0, newline, m_start_line) == 0)
            m_buffer.erase(0, newline + 1);
        m_started = true;
        m_started_at = std::chrono::steady_clock::now();
    }
    return true;
}

// Passes over lines until one begins with the prefix and returns that line whole. One `began`
// serves all the lines, so a chatty child cannot stretch the time-out; an empty result means that
// no such line came.
std::string child::read_until(const std::string& prefix, milliseconds timeout)
{
    const auto began = std::chrono::steady_clock::now();
    for (;;) {
        if (deadline(began, timeout) <= std::chrono::steady_clock::now())
            return {};
        auto line = next_line(began, timeout);
        if (line.empty() && m_out < 0 && m_buffer.empty())
            return {};
        if (line.compare(0, prefix.size(), prefix) == 0)
            return line;
    }
}

void child::write_line(const std::string& line)
{
    // A child that has ended (its connections closed by the server, say)
    // reads nothing more: the write fails, and the SIGPIPE it raises for
    // this thread is taken here, not left to end the test program.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    const std::string text = line + "\n";
    // The signal must be taken while it is still blocked: restoring the old mask with it pending
    // would deliver it at once. The zero time-out of sigtimedwait makes it a poll, repeated only
    // when another signal interrupts it.
    if (::write(m_in, text.data(), text.size()) < 0 && errno == EPIPE) {
        const timespec now{};
        while (sigtimedwait(&pipe_signal, nullptr, &now) == -1 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Waits for the end and reaps the child. Returns its exit code, or 128 plus the signal that ended
// it, so 137 for SIGKILL (9); past the limit it kills the child, records a failure and returns -1.
// A second call returns 0 whatever the first one gave.
int child::wait(milliseconds limit)
{
    if (m_reaped)
        return 0;
    const auto began = std::chrono::steady_clock::now();
    // A process descriptor becomes readable when the child ends (without
    // one, out of descriptors, the child is asked every 10 ms); its output
    // is read meanwhile, so that a full pipe cannot hold it.
    const int handle = vyro::testing::detail::open_process(m_pid);
    int status = 0;
    bool ended = false;
    bool reaped = false;
    for (;;) {
        if (handle < 0 && ::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            ended = reaped = true;
            break;
        }
        const auto left =
            std::chrono::duration_cast<milliseconds>(deadline(began, limit) - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        // The array is built in every turn because read_some sets m_out to -1 at end of file. poll
        // ignores negative descriptors, so a closed output or a missing process handle just drops
        // out.
        pollfd watched[2] = {{m_out, POLLIN, 0}, {handle, POLLIN, 0}};
        const auto wait = handle >= 0 ? left : std::min(left, milliseconds(10));
        const int ready = ::poll(watched, 2, static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR)
            break;
        // The end of the process is looked at before its output. What the pipe still holds then
        // stays there, and read_line can fetch it after wait has returned.
        if (ready > 0 && watched[1].revents != 0) {
            ended = true;
            break;
        }
        if (ready > 0 && watched[0].revents != 0)
            read_some();
    }
    if (handle >= 0)
        ::close(handle);
    if (!ended)
        ::kill(m_pid, SIGKILL);
    // Skipped when the WNOHANG call above already reaped the child: a second waitpid would fail,
    // and its pid could be in use again.
    while (!reaped && ::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_reaped = true;
    if (ended)
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // What it printed and nobody read yet: what the pipe holds, up to a
    // megabyte (a process it started may still be writing).
    for (pollfd readable{m_out, POLLIN, 0};
         m_out >= 0 && m_buffer.size() < (1u << 20) && ::poll(&readable, 1, 0) > 0 && read_some();) {
    }
    ADD_FAILURE() << m_program << " (pid " << m_pid << ") did not end within " << limit.count() << " ms: killed; "
                  << last_lines(*this, 30) << "\n  then, not read by the test:\n"
                  << m_buffer.substr(m_buffer.size() > 4096 ? m_buffer.size() - 4096 : 0);
    return -1;
}

namespace {

// VYRO_API_CLIENTS_DIR and VYRO_PYTHON3 are macros set by the build, so the tests do not depend on
// the working directory.
std::string client_script() { return std::string(VYRO_API_CLIENTS_DIR) + "/ws_client.py"; }

// The line ws_client.py prints once it has started, when the variable
// names it.
const char* const client_started = "STARTED";

// ws_client.py with `arguments`, run by `prefix` (setpriv's words, say).
std::unique_ptr<child> start_python(const std::vector<std::string>& prefix, const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = prefix;
    argv.push_back(VYRO_PYTHON3);
    argv.push_back(client_script());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto started = std::make_unique<child>(
        argv, std::vector<std::string>{"VYRO_TEST_CLIENT_STARTED=" + std::string(client_started)});
    // The variable and this call belong together: the script is told to print the line, and the
    // child is told to swallow it. Time-outs then leave out how long Python takes to start.
    started->count_from_start(client_started);
    return started;
}

}  // namespace

// Reads the number right behind the prefix: "REFERENCE 40123" with "REFERENCE " gives 40123. A
// line without the prefix gives 0, also the empty line of a time-out; text that is no number makes
// stoul throw.
std::size_t number_after(const std::string& line, const std::string& prefix)
{
    return line.compare(0, prefix.size(), prefix) == 0 ? std::stoul(line.substr(prefix.size())) : 0;
}

bool full_scale()
{
    const char* set = std::getenv("VYRO_TEST_FULL_SCALE");
    return set && std::string(set) == "1";
}

bool can_run_as_nobody() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

// setpriv changes the user and group, drops the supplementary groups and then executes Python in
// its own place, so the pid the child holds is that of the client itself. Changing the user takes
// root; can_run_as_nobody tells whether it can work.
std::unique_ptr<child> start_client_as(unsigned uid, const std::vector<std::string>& arguments)
{
    const std::string id = std::to_string(uid);
    return start_python({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"}, arguments);
}

std::unique_ptr<child> start_session_as(unsigned uid, std::uint16_t port, const nlohmann::json& script)
{
    return start_client_as(uid, {"session", std::to_string(port), script.dump()});
}

std::unique_ptr<child> start_client(const std::vector<std::string>& arguments, bool as_nobody)
{
    return as_nobody ? start_client_as(attacker_uid, arguments) : start_python({}, arguments);
}

std::unique_ptr<child> start_session(std::uint16_t port, const nlohmann::json& script, bool as_nobody)
{
    return start_client({"session", std::to_string(port), script.dump()}, as_nobody);
}

namespace {

// A size of /proc/self/status; `format` reads it in KiB ("VmRSS: %zu kB").
std::size_t status_bytes(const char* format)
{
    // The e in the mode is close-on-exec: a child spawned by another thread meanwhile does not
    // inherit the descriptor.
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (!status)
        return 0;
    char line[256];
    std::size_t kib = 0;
    // Stops at the first line that the format matches. "VmRSS: 2048 kB" gives 2048 * 1024 =
    // 2097152 bytes; if no line matches, or the file cannot be opened, the result is 0.
    while (std::fgets(line, sizeof line, status)) {
        if (std::sscanf(line, format, &kib) == 1)
            break;
    }
    std::fclose(status);
    return kib * 1024;
}

}  // namespace

// A thread spins for a set amount of its own processor time, over and over, and compares that with
// the time on the clock. If 10 ms of processor time took 25 ms, the factor is 2.5: the thread
// spent the rest waiting for a processor. The thread starts in the initializer list, so the
// members it uses must be declared before m_thread.
machine_slowdown::machine_slowdown()
    : m_thread([this] {
          const auto processor_time = [] {
              timespec now{};
              ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
              return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
          };
          // Both sums run over all rounds, so the factor is an average since the start and one
          // short hiccup weighs less as time goes on.
          std::chrono::steady_clock::duration took{};
          std::chrono::nanoseconds spent{};
          for (;;) {
              const auto began = std::chrono::steady_clock::now();
              const auto processor_began = processor_time();
              auto spinning = processor_time() - processor_began;
              while (spinning < work)
                  spinning = processor_time() - processor_began;
              took += std::chrono::steady_clock::now() - began;
              spent += spinning;
              std::unique_lock<std::mutex> lock(m_mutex);
              // Never below 1.0, so that rounding between the two clocks cannot make the machine
              // look faster than unloaded.
              m_factor = std::max(1.0, std::chrono::duration<double>(took) / std::chrono::duration<double>(spent));
              // m_ending is looked at only after a measurement. Even when factor is called at
              // once, there is one full round behind the result.
              if (m_ended.wait_for(lock, pause, [this] { return m_ending; }))
                  return;
          }
      })
{
}

// A std::thread destroyed while joinable ends the program, so the destructor goes through factor,
// which joins it.
machine_slowdown::~machine_slowdown() { factor(); }

// Ends the measurement and returns its result. Later calls return the same value, as the thread is
// then no longer joinable; two threads must not call it at once.
double machine_slowdown::factor()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ending = true;
    }
    m_ended.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    // Read without the lock: the join has ordered every write of the thread before this.
    return m_factor;
}

std::size_t resident_bytes() { return status_bytes("VmRSS: %zu kB"); }

std::size_t address_space_bytes() { return status_bytes("VmSize: %zu kB"); }

// Runs the script in its raw mode and collects what it prints up to the first empty result of
// read_line, which is the end of its output, a time-out or a blank line. The wait then reaps the
// client, or kills it if it hangs.
std::vector<std::string> raw_websocket_client(std::uint16_t port, const std::string& mode, const std::string& origin,
                                              const std::string& protocols)
{
    auto client = start_python({}, {"raw", std::to_string(port), mode, origin, protocols});
    std::vector<std::string> lines;
    for (auto line = client->read_line(); !line.empty(); line = client->read_line())
        lines.push_back(line);
    client->wait();
    return lines;
}

// The line 'FRAME {"text": {"a": 1}}' gives {"a": 1}. Other lines, and frames without a text, give
// an empty object, so callers can look up keys without a check first; broken JSON throws.
nlohmann::json frame_of(const std::string& line)
{
    if (line.compare(0, 6, "FRAME ") != 0)
        return nlohmann::json::object();
    auto frame = nlohmann::json::parse(line.substr(6));
    return frame.contains("text") ? frame["text"] : nlohmann::json::object();
}

// An empty object stands for no results in time, so it cannot be told from a client that reported
// an empty object.
nlohmann::json results_of(child& client, milliseconds timeout)
{
    const std::string line = client.read_until("RESULTS", timeout);
    return line.empty() ? nlohmann::json::object() : nlohmann::json::parse(line.substr(std::string("RESULTS ").size()));
}

std::vector<nlohmann::json> frames_of(const child& client)
{
    std::vector<nlohmann::json> frames;
    for (const auto& line : client.lines())
        if (line.compare(0, 6, "FRAME ") == 0)
            frames.push_back(frame_of(line));
    return frames;
}

std::string last_lines(const child& client, std::size_t count)
{
    const auto& lines = client.lines();
    std::string text = "the client's last lines:";
    // Starts so that at most `count` lines follow: of 50 lines, 30 wanted, it begins at index 20.
    // With fewer lines than wanted it begins at 0, since the unsigned subtraction would wrap
    // round.
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
        text += "\n  " + lines[i].substr(0, 300);
    return text;
}

std::string last_warnings(const vyro::testing::log_capture& log, std::size_t count)
{
    std::vector<std::string> found;
    // Levels grow less severe as their number rises, so this keeps warnings and whatever is
    // graver.
    for (const auto& entry : log.entries())
        if (entry.level <= vyro::kit::log_warning)
            found.push_back(entry.subsystem + ": " + entry.message.substr(0, 300));
    std::string text = "the server's last warnings:";
    for (std::size_t i = found.size() > count ? found.size() - count : 0; i < found.size(); ++i)
        text += "\n  " + found[i];
    return text;
}

nlohmann::json sync_step(const std::string& id)
{
    return {{"send", {{"msgId", id}, {"verb", "GET"}, {"path", s_remote_router_connections}}}};
}

// Sends the SUBSCRIBE and then a GET, and says "ready" only once a frame on the GET's path has
// come back. A test that waits for the event does not race with the sending of the subscription;
// the steps in `reading` follow after it.
nlohmann::json subscriber_steps(const std::string& path, const nlohmann::json& reading)
{
    auto steps = nlohmann::json::array({{{"send", {{"verb", "SUBSCRIBE"}, {"path", path}}}},
                                        sync_step(),
                                        {{"recv_path", s_remote_router_connections}},
                                        {{"event", "ready"}}});
    for (const auto& step : reading)
        steps.push_back(step);
    return steps;
}

nlohmann::json hello_step(const std::string& uid)
{
    return {{"send",
             {{"verb", "BROADCAST"}, {"path", s_remote_router_hello}, {"origin", uid}, {"payload", {{"uid", uid}}}}}};
}

// One short connection: it marks the time after the first frame and again after the answer to its
// GET, then closes. times_of reads the two marks. A uid of 0 leaves the user to the default of
// start_session.
std::unique_ptr<child> start_fresh(std::uint16_t port, unsigned uid, int timeout_seconds)
{
    const nlohmann::json script = {{"protocols", {"json"}},
                                   {"timeout", timeout_seconds},
                                   {"steps", nlohmann::json::array({{{"recv", 1}},
                                                                    {{"elapsed", "greeted"}},
                                                                    sync_step("fresh"),
                                                                    {{"recv_path", s_remote_router_connections}},
                                                                    {{"elapsed", "answered"}},
                                                                    {{"close", true}}})}};
    return uid == 0 ? start_session(port, script) : start_session_as(uid, port, script);
}

// A mark that never came leaves its field as fresh_times sets it up, which callers take as below
// zero. The time-out applies to each line looked for, not to the whole call.
fresh_times times_of(child& client, milliseconds timeout)
{
    fresh_times times;
    for (std::string line = client.read_until("ELAPSED", timeout); !line.empty();
         line = client.read_until("ELAPSED", timeout)) {
        // The number is what follows the last blank: "ELAPSED answered 42" gives 42.
        const auto ms = std::stoll(line.substr(line.rfind(' ') + 1));
        if (line.compare(0, 16, "ELAPSED greeted ") == 0)
            times.greeted = ms;
        if (line.compare(0, 17, "ELAPSED answered ") == 0) {
            times.answered = ms;
            break;
        }
    }
    // Reads on to the end of the script, so that the client's closing lines are also kept for
    // last_lines.
    client.read_until("DONE", timeout);
    return times;
}

namespace {

const char* const reference_variable = "VYRO_API_TEST_REFERENCE_SERVER";

// A server as the probing tests run theirs, alone in a process of this
// program: what a fresh connection takes there is what the same takes on
// this machine as loaded at that moment, with nobody else's work in the
// server.
class reference_host : public other_users_fixture {
protected:
    void SetUp() override
    {
        // The variable is set only by reference_server. A run of all tests, disabled ones
        // included, skips this one instead of hanging on its standard input.
        if (!std::getenv(reference_variable))
            GTEST_SKIP() << "run by probe_every_second only";
        other_users_fixture::SetUp();
    }
};

TEST_F(reference_host, DISABLED_serve_until_told)
{
    std::printf("REFERENCE %u\n", static_cast<unsigned>(m_port));
    // Standard output is a pipe here and so fully buffered: without the flush the port would stay
    // in this process while the parent waits for it.
    std::fflush(stdout);
    // Until a line, or the end of its input.
    char line[64];
    if (std::fgets(line, sizeof line, stdin) == nullptr)
        return;
}

// Runs this same test program again, filtered to the one test that serves until told. Its port is
// 0 if it never reported one, which is also recorded as a failure; the destructor sends the line
// that ends the test and waits for an orderly shutdown.
class reference_server {
public:
    reference_server()
        : m_host({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                  "--gtest_filter=reference_host.DISABLED_serve_until_told"},
                 {std::string(reference_variable) + "=1"})
    {
        // Its port is its start: a loaded machine may take long to run it.
        m_port =
            static_cast<std::uint16_t>(number_after(m_host.read_until("REFERENCE ", start_patience), "REFERENCE "));
        if (m_port == 0)
            ADD_FAILURE() << "the reference server did not start; " << last_lines(m_host, 30);
    }
    ~reference_server()
    {
        m_host.write_line("stop");
        m_host.wait(start_patience);
    }
    std::uint16_t port() const { return m_port; }

private:
    child m_host;
    std::uint16_t m_port = 0;
};

}  // namespace

// In each round one fresh client per uid connects to `port`, with a lone one to the reference
// server beside them, and both times of each probe must keep within a bound drawn from the lone
// answer and the machine's slowdown. Returns the slowest answer in ms, or -1 if a probe got none
// or the reference did not start.
long long probe_every_second(std::uint16_t port, const std::vector<unsigned>& uids, int count, const std::string& label)
{
    reference_server reference;
    if (reference.port() == 0)
        return -1;
    long long slowest = 0;
    // The reference's answers of the round before and the slowest so far,
    // and the most the machine slowed work.
    long long reference_before = -1;
    long long reference_most = 0;
    double machine_most = 1.0;
    int late_rounds = 0;
    int judged_rounds = 0;
    std::string all;
    std::string references;
    // Three late rounds settle the matter and end the loop. The clients' time-out is four times
    // the largest bound so far plus a second, but at least 5 s: a bound of 500 ms gives 3 and so 5
    // s, one of 3000 ms gives 13 s.
    for (int i = 0; i < count && late_rounds < 3; ++i) {
        // Long enough to tell how late an answer is, not for ever.
        const int probe_timeout = static_cast<int>(
            std::max<long long>(5, 4 * answer_bound(milliseconds(reference_most), machine_most).count() / 1000 + 1));
        const auto began = std::chrono::steady_clock::now();
        // Started before the clients and stopped after the last of them is read, so that the
        // factor covers the load the probes themselves put on the machine.
        machine_slowdown machine;
        std::vector<std::unique_ptr<child>> fresh;
        for (const unsigned uid : uids)
            fresh.push_back(start_fresh(port, uid, probe_timeout));
        auto alone = start_fresh(reference.port(), 0, probe_timeout);
        // The clients time themselves from their connect: how late the
        // test reads their lines does not count.
        const auto lone = times_of(*alone, generous + std::chrono::seconds(probe_timeout));
        std::vector<fresh_times> times;
        for (auto& probe : fresh)
            times.push_back(times_of(*probe, generous + std::chrono::seconds(probe_timeout)));
        const double slowed = machine.factor();
        machine_most = std::max(machine_most, slowed);
        char slowed_text[32];
        std::snprintf(slowed_text, sizeof slowed_text, "%.1f", slowed);
        references += std::to_string(lone.greeted) + "/" + std::to_string(lone.answered) + "x" + slowed_text + " ";
        // A round whose reference got no answer within the probes' own
        // time-out tells nothing: the machine alone was that slow.
        const bool judged = lone.answered >= 0;
        judged_rounds += judged ? 1 : 0;
        // The slower of this round's and the last round's lone answer counts: after 400 ms, a
        // lucky 20 ms does not tighten the bound at once. If the lone client got no answer, its -1
        // loses to the earlier value, and the round is not judged anyway.
        const auto bound = answer_bound(milliseconds(std::max(lone.answered, reference_before)), slowed).count();
        reference_before = lone.answered;
        reference_most = std::max(reference_most, lone.answered);
        bool late = false;
        for (std::size_t k = 0; k < fresh.size(); ++k) {
            SCOPED_TRACE("uid " + std::to_string(uids[k]) + ", probe " + std::to_string(i) + ", beside a lone one of " +
                         std::to_string(lone.greeted) + "/" + std::to_string(lone.answered) + " ms, work slowed " +
                         slowed_text + " times: bound " + std::to_string(bound) + " ms");
            all += std::to_string(times[k].greeted) + "/" + std::to_string(times[k].answered) + " ";
            // Once -1, it stays -1: answers of 120, none and 80 ms give -1, not 120. Rounds that
            // are not judged count here too.
            slowest = times[k].answered < 0 || slowest < 0 ? -1 : std::max(slowest, times[k].answered);
            if (!judged)
                continue;
            EXPECT_LE(0, times[k].greeted) << last_lines(*fresh[k]);
            EXPECT_LE(0, times[k].answered) << last_lines(*fresh[k]);
            EXPECT_LE(times[k].greeted, bound);
            EXPECT_LE(times[k].answered, bound);
            late = late || times[k].answered < 0 || times[k].answered > bound || times[k].greeted > bound;
        }
        late_rounds += late ? 1 : 0;
        // Rounds begin at least a second apart; one that took longer is followed by the next
        // without a pause.
        const auto next = began + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < next)
            std::this_thread::sleep_until(next);
    }
    // If no round could be judged, the checks above never ran, and the test must not pass for
    // that. It also means that `count` has to be at least 1.
    EXPECT_LT(0, judged_rounds) << "no lone connection was answered beside the probes: " << references;
    ::testing::Test::RecordProperty(label.empty() ? "probes_ms" : "probes_ms " + label, all);
    ::testing::Test::RecordProperty(label.empty() ? "reference_ms" : "reference_ms " + label, references);
    return slowest;
}

// The callback holds its own copy of m_state and does not refer to the collector. round_trip drops
// its collector on a time-out, and the request may still complete after that.
vyro::router::completion_callback_t collector::callback()
{
    return [kept = m_state](std::shared_ptr<vyro::router::request> completed) {
        std::lock_guard<std::mutex> lock(kept->mutex);
        kept->requests.push_back(std::move(completed));
        kept->condition.notify_all();
    };
}

// True as soon as `count` requests have completed, also when they did so before the call; false if
// the time runs out first. More than `count` may be there by then.
bool collector::wait_for_count(std::size_t count, milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return m_state->condition.wait_for(lock, timeout, [&] { return m_state->requests.size() >= count; });
}

// Returns a copy made under the lock, as further callbacks may add to the list while the caller
// walks through it.
std::vector<std::shared_ptr<vyro::router::request>> collector::requests()
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->requests;
}

// Answers a SET with the length of its uid in place of the uid itself: "abc" comes back as "3". A
// large request can so be checked by a small answer.
void register_size_echo(test_endpoint& e, const std::string& path)
{
    using vyro::protocol::api::remote_router_connection;
    e.register_set_handler(
        path,
        [](std::shared_ptr<vyro::router::request> r) {
            remote_router_connection payload;
            r->unpack_payload_or_throw(&payload);
            remote_router_connection answer;
            answer.set_uid(std::to_string(payload.uid().size()));
            return r->complete_with_payload(answer);
        },
        std::make_shared<remote_router_connection>());
}

void register_echo(test_endpoint& e, const std::string& path)
{
    using vyro::protocol::api::remote_router_connection;
    e.register_get_handler(
        path,
        [](std::shared_ptr<vyro::router::request> r) {
            remote_router_connection echoed;
            echoed.ParseFromString(r->payload().value());
            return r->complete_with_payload(echoed);
        },
        std::make_shared<remote_router_connection>());
}

// Unlike register_size_echo, this counts the bytes of the whole encoded payload, so the number is
// not the length of the uid alone.
void register_sized_get(test_endpoint& e, const std::string& path)
{
    using vyro::protocol::api::remote_router_connection;
    e.register_get_handler(
        path,
        [](std::shared_ptr<vyro::router::request> r) {
            remote_router_connection answer;
            answer.set_uid(std::to_string(r->payload().value().size()));
            return r->complete_with_payload(answer);
        },
        std::make_shared<remote_router_connection>());
}

// Fits a handler that register_sized_get has put on "/sized".
nlohmann::json sized_get(const std::string& id) { return {{"msgId", id}, {"verb", "GET"}, {"path", "/sized"}}; }

// Finds how much memory decoding `message` with a uid of `size` letters takes, by decoding it
// once. The room grants every request and keeps the highest total asked for; the result is the
// larger of that and the cost the codec service reckons for the length of the text.
std::size_t sized_decode_hold(const nlohmann::json& message, std::size_t size)
{
    struct recording_room final : vyro::util::memory_room {
        std::size_t most = 0;
        bool grow_to(std::size_t bytes) override
        {
            most = std::max(most, bytes);
            return true;
        }
    };
    nlohmann::json sized = message;
    sized["payload"] = {{"uid", std::string(size, 'u')}};
    vyro::protocol::Message decoded;
    recording_room room;
    message_protocol_json codec;
    const std::string text = sized.dump();
    const auto parsed = codec.parse_frame(text, decoded, &room);
    EXPECT_EQ(message_protocol::parse_result::accepted, parsed);
    return std::max(room.most, detail::codec_service::decode_cost(codec, text.size()));
}

// The client connects, says "greeted" and then holds still until it gets a line on its standard
// input. A test can bring up several and let them send their large frames together with
// write_line.
nlohmann::json sized_on_word(const nlohmann::json& message, std::size_t size, int frames)
{
    return {
        {"protocols", {"json"}},
        {"timeout", 300},
        {"steps", nlohmann::json::array({{{"recv", 1}},
                                         {{"event", "greeted"}},
                                         {{"wait_stdin", true}},
                                         {{"send_sized", {{"message", message}, {"size", size}, {"frames", frames}}}},
                                         {{"count_results", 1}},
                                         {{"close", true}}})}};
}

std::vector<std::string> closes_of(const child& client)
{
    std::vector<std::string> closes;
    for (const auto& line : client.lines())
        if (line.compare(0, 7, "CLOSED ") == 0)
            closes.push_back(line);
    return closes;
}

vyro::router::config test_router_config()
{
    vyro::router::config configuration;
    configuration.worker_count = 4;
    configuration.endpoint_stop_timeout = std::chrono::milliseconds(10000);
    configuration.queue_idle_timeout = std::chrono::milliseconds(2000);
    configuration.callback_drain_timeout = std::chrono::milliseconds(2000);
    return configuration;
}

server_parameters server_fixture::parameters()
{
    server_parameters p;
    // The server binds a port the system picks and reports it.
    p.first_port = p.last_port = 0;
    p.protocols = {"json", "protobuf"};
    return p;
}

// The order matters: the router has to exist before endpoints are registered with it, both
// endpoints have to be registered before the startup that starts them, and the port is known only
// after that.
void server_fixture::SetUp()
{
    vyro::util::singleton<vyro::router::router>::create_singleton(std::string("tests"), test_router_config());
    vyro::util::dp_initialize();
    const auto p = parameters();
    server::create_singleton(&p);
    auto endpoint = std::make_shared<test_endpoint>("test");
    // The endpoint calls back into the fixture, so the router must be shut down before the fixture
    // goes; TearDown does that.
    endpoint->routes = [this](test_endpoint& e) { routes(e); };
    the_router().register_endpoint(create_endpoint());
    the_router().register_endpoint(endpoint);
    the_router().perform_startup();
    m_port = impl().listening_port();
    ASSERT_NE(0, m_port) << "the server did not start";
}

// The router stops its endpoints while the server still exists, as the server's endpoint works on
// it. Only then do the server, the router and the dispatch layer go.
void server_fixture::TearDown()
{
    the_router().perform_shutdown();
    server::destroy_singleton();
    vyro::util::singleton<vyro::router::router>::destroy_singleton();
    vyro::util::dp_shutdown();
}

namespace {

// The server's endpoint without its start and stop: the server is never
// bound.
class never_started_endpoint : public server_endpoint {
public:
    // Reporting success without binding lets perform_startup go through as if the server were up.
    vyro::router::request::status on_start(std::shared_ptr<vyro::router::request> r) override
    {
        return r->complete_with_success();
    }
    vyro::router::request::status on_stop(std::shared_ptr<vyro::router::request> r) override
    {
        return r->complete_with_success();
    }
};

}  // namespace

void unbound_server_fixture::SetUp()
{
    vyro::router::config configuration;
    configuration.worker_count = 2;
    vyro::util::singleton<vyro::router::router>::create_singleton(router_name(), configuration);
    vyro::util::dp_initialize();
    // The ports and protocols are set after parameters(), so whatever it returns for them has no
    // effect here.
    server_parameters p = parameters();
    p.first_port = p.last_port = 1;  // never bound
    p.protocols = {"json", "protobuf"};
    server::create_singleton(&p);
    auto& router = *vyro::util::singleton<vyro::router::router>::instance();
    router.register_endpoint(std::make_shared<never_started_endpoint>());
    router.perform_startup();
}

void unbound_server_fixture::TearDown()
{
    vyro::util::singleton<vyro::router::router>::instance()->perform_shutdown();
    server::destroy_singleton();
    vyro::util::singleton<vyro::router::router>::destroy_singleton();
    vyro::util::dp_shutdown();
}

// Asks the router itself for its routes, without a client. A missing or unreadable answer is
// recorded as a failure and gives an empty list, so routes_with_prefix then counts 0 and the test
// goes on.
vyro::protocol::Routes server_fixture::all_routes()
{
    vyro::protocol::Routes routes;
    constexpr milliseconds patient{300000 * slowdown};
    auto done = round_trip(vyro::protocol::Message_Verb_GET, "/routes", nullptr, patient);
    if (!done)
        ADD_FAILURE() << "GET /routes was not answered in " << patient.count() << " ms";
    else if (!done->unpack_payload(&routes))
        ADD_FAILURE() << "GET /routes was answered without a list of routes: " << done->message().ShortDebugString();
    return routes;
}

std::size_t server_fixture::routes_with_prefix(vyro::protocol::Message_Verb verb, const std::string& prefix)
{
    std::size_t count = 0;
    const auto routes = all_routes();
    for (const auto& route : routes.route())
        if (route.verb() == verb && route.path().compare(0, prefix.size(), prefix) == 0)
            ++count;
    return count;
}

// Releases the waiting client and times it up to its next frame, the way through the client
// process included. The script has a single request, so each probe can be asked once. Without an
// answer the time is still returned, beside a recorded failure.
std::chrono::milliseconds server_fixture::probe::ask()
{
    const auto began = std::chrono::steady_clock::now();
    client->write_line("go");
    EXPECT_NE("", client->read_until("FRAME")) << "the probe got no answer";
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
}

server_fixture::probe server_fixture::start_probe(unsigned uid, int timeout_seconds)
{
    const nlohmann::json script = {{"protocols", {"json"}},
                                   {"timeout", timeout_seconds},
                                   {"steps", nlohmann::json::array({{{"recv", 1}},
                                                                    {{"event", "ready"}},
                                                                    {{"wait_stdin", true}},
                                                                    sync_step("probe"),
                                                                    {{"recv", 1}},
                                                                    {{"close", true}}})}};
    probe p{uid == 0 ? start_session(m_port, script) : start_session_as(uid, m_port, script)};
    // The greeting is itself a frame and must be read here, or ask would take it for the answer
    // and measure next to nothing.
    EXPECT_EQ("FRAME", p.client->read_until("FRAME").substr(0, 5)) << "the probe was not greeted";
    EXPECT_EQ("EVENT ready", p.client->read_until("EVENT"));
    return p;
}

// Runs the caller's steps and then a GET whose answer must arrive before "ready", so the
// connection is known to be still served after them. The client then keeps it open until a line on
// its standard input makes it drop the connection.
std::unique_ptr<child> server_fixture::start_hostile(unsigned uid, nlohmann::json steps, int timeout_seconds)
{
    for (nlohmann::json step :
         {sync_step(), nlohmann::json{{"recv_path", s_remote_router_connections}}, nlohmann::json{{"event", "ready"}},
          nlohmann::json{{"wait_stdin", true}}, nlohmann::json{{"drop", true}}})
        steps.push_back(std::move(step));
    auto client = start_session_as(
        uid, m_port, {{"protocols", {"json"}}, {"timeout", timeout_seconds}, {"steps", std::move(steps)}});
    EXPECT_EQ("EVENT ready", client->read_until("EVENT", std::chrono::seconds(timeout_seconds)));
    return client;
}

// Sends one request straight through the router and waits for its completion. Returns null on a
// time-out; the request is not cancelled and may still complete later.
std::shared_ptr<vyro::router::request> server_fixture::round_trip(vyro::protocol::Message_Verb verb,
                                                                  const std::string& path,
                                                                  const google::protobuf::Message* payload,
                                                                  milliseconds timeout)
{
    collector done;
    the_router().send_message(vyro::router::make_envelope(verb, path, payload), done.callback());
    if (!done.wait_for_count(1, timeout))
        return nullptr;
    return done.requests().front();
}

void clients_as_other_users_fixture::SetUp()
{
    if (!can_run_as_nobody())
        GTEST_SKIP() << "these tests run clients as other users: they need root and setpriv";
    server_fixture::SetUp();
}

void other_users_fixture::SetUp()
{
    clients_as_other_users_fixture::SetUp();
    // GTEST_SKIP returns only from the function it stands in, so the skip in the base class has to
    // be looked for here before going on.
    if (IsSkipped())
        return;
    vyro::kit::logger_manager::instance().set_level(vyro::kit::log_info);
}

// Puts a router with a remote port in the singleton's place but does not start it: the caller
// registers, starts, shuts down and destroys it. The reference is good until destroy_singleton.
vyro::router::router& create_remote_router(const std::string& name, std::uint16_t port)
{
    vyro::router::config configuration = test_router_config();
    configuration.remote = true;
    configuration.remote_first_port = configuration.remote_last_port = port;
    configuration.service_id = "svc";
    vyro::util::singleton<vyro::router::router>::create_singleton(name, configuration);
    return *vyro::util::singleton<vyro::router::router>::instance();
}

server_parameters other_users_fixture::parameters()
{
    auto p = server_fixture::parameters();
    p.handshake_timeout = std::chrono::minutes(5);
    return p;
}

}  // namespace vyro::api::testing
