// A pipeline in a process of its own, for the tests that kill it with
// SIGKILL in the middle of a depot step and start it again on the same
// storage folder.
//
//   pipeline_kill_child [--promote] [--pause=<depot>:<step>]
//
// The scratch root comes from VYRO_FS_ROOT; "pipeline.json" in its storage
// folder names the channel and the server. The program checks for updates
// (with deltas enabled), prints one line per event on standard output and
// ends with exit status 0 once the build is ready (after promoting it with
// --promote), 1 on UPDATER_ERROR, 2 when nothing ends within two minutes.
//
//   state <state> <error code> <error message>
//   depot <name> <state>
//   paused <depot>:<step>
//
// --pause stops the pipeline at a point of one depot's chain and prints
// "paused" once it is there; the process then waits to be killed:
//   decrypt     the capsule is downloaded, decryption is about to begin
//   decompress  xz decompression has written its first MiB: before the step
//               begins another thread takes the pipeline's lock, so the
//               step's first progress sample blocks inside the step
//   patch       the same for a delta being applied
// ("lock not taken" is printed when that thread could not get the lock in
// time; the step then runs on and the test sees it ended.)
//   unpack      two of the capsule's entries are unpacked, the third begins

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vyro/kit/logger.hpp"
#include "vyro/pipeline/pipeline.hpp"
#include "vyro/util/feature_flags.hpp"
#include "vyro/util/rw_lockable.hpp"

namespace {

namespace updates = vyro::protocol::updates;

// One line to standard output, unbuffered: the test reads it while we run.
void say(const std::string& text)
{
    const std::string line = text + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

[[noreturn]] void wait_to_be_killed()
{
    for (;;)
        ::pause();
}

struct pause_point {
    std::string depot;
    std::string step;
};

// Watches the chain's log lines for the pause point. Runs on the thread that
// logs, one entry at a time.
class pause_sink : public vyro::kit::log_sink {
public:
    pause_sink(pause_point point, std::function<void()> hold_lock)
        : m_point(std::move(point)), m_hold_lock(std::move(hold_lock))
    {
    }

    void write(const vyro::kit::log_entry& entry) override
    {
        thread_local int unpacking_entries = -1;
        const std::string& text = entry.message;
        const std::string prefix = "OnComplete: Depot " + m_point.depot + " -> ";
        const bool ours = starts_with(text, prefix);
        const std::string step = ours ? text.substr(prefix.size()) : std::string();
        if (m_point.step == "decrypt" && ours && starts_with(step, "Decrypt")) {
            say("paused " + m_point.depot + ":decrypt");
            wait_to_be_killed();
        }
        if ((m_point.step == "decompress" && ours && starts_with(step, "Decompressing")) ||
            (m_point.step == "patch" && ours && starts_with(step, "Handle differential download"))) {
            // Another thread takes the pipeline's lock (this one takes it
            // again at the step's first progress sample); the step begins
            // only once it is held.
            m_hold_lock();
            return;
        }
        if (m_point.step == "unpack") {
            if (ours && starts_with(step, "Process depot"))
                unpacking_entries = 0;
            else if (unpacking_entries >= 0 && starts_with(text, "Unpacking '") && ++unpacking_entries == 3) {
                say("paused " + m_point.depot + ":unpack");
                wait_to_be_killed();
            }
        }
    }

private:
    pause_point m_point;
    std::function<void()> m_hold_lock;
};

struct outcome {
    std::mutex mutex;
    std::condition_variable changed;
    int exit_status = -1;
};

}  // namespace

int main(int argc, char** argv)
{
    bool promote = false;
    pause_point point;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--promote") {
            promote = true;
        } else if (arg.compare(0, 8, "--pause=") == 0 && arg.find(':') != std::string::npos) {
            const std::string value = arg.substr(8);
            point.depot = value.substr(0, value.find(':'));
            point.step = value.substr(value.find(':') + 1);
        } else {
            std::fprintf(stderr, "usage: %s [--promote] [--pause=<depot>:<step>]\n", argv[0]);
            return 64;
        }
    }

    vyro::util::feature_flags::features::create_singleton();
    vyro::util::feature_flags::features::instance()->add_feature_definition("xdelta_enabled", true);

    outcome result;
    auto p = std::make_unique<vyro::pipeline::pipeline>();

    // The thread that takes the pipeline's lock for a pause inside a step.
    std::mutex hold_mutex;
    std::condition_variable hold_changed;
    bool hold = false;
    bool held = false;
    std::thread holder;
    if (point.step == "decompress" || point.step == "patch") {
        holder = std::thread([&] {
            {
                std::unique_lock<std::mutex> lock(hold_mutex);
                hold_changed.wait(lock, [&] { return hold; });
            }
            vyro::util::writer_lock_guard guard(*p);
            {
                std::lock_guard<std::mutex> lock(hold_mutex);
                held = true;
                hold_changed.notify_all();
            }
            say("paused " + point.depot + ":" + point.step);
            wait_to_be_killed();
        });
        holder.detach();
    }
    if (!point.step.empty()) {
        vyro::kit::logger_manager::instance().set_level(vyro::kit::log_development);
        vyro::kit::logger_manager::instance().add_sink(std::make_shared<pause_sink>(point, [&] {
            std::unique_lock<std::mutex> lock(hold_mutex);
            hold = true;
            hold_changed.notify_all();
            // Bounded: a thread that holds the pipeline's lock and waits for
            // the logger (held by the caller) would keep the holder out.
            if (!hold_changed.wait_for(lock, std::chrono::seconds(20), [&] { return held; }))
                say("lock not taken");
        }));
    }

    p->set_depot_callback(
        [](updates::Depot_Info& info) { say("depot " + info.name() + " " + std::to_string(info.state())); });
    p->set_status_callback([&](updates::Status& status) {
        say("state " + std::to_string(status.state()) + " " + std::to_string(status.error_code()) + " " +
            status.error_message());
        std::lock_guard<std::mutex> lock(result.mutex);
        if (status.state() == updates::Status::UPDATE_READY)
            result.exit_status = 0;
        else if (status.state() == updates::Status::UPDATER_ERROR)
            result.exit_status = 1;
        result.changed.notify_all();
    });
    if (!p->check_for_updates()) {
        say("check refused");
        return 1;
    }
    int status = 2;
    {
        std::unique_lock<std::mutex> lock(result.mutex);
        if (result.changed.wait_for(lock, std::chrono::minutes(2), [&] { return result.exit_status >= 0; }))
            status = result.exit_status;
    }
    if (status == 0 && promote)
        p->promote_build();
    p.reset();
    vyro::util::feature_flags::features::destroy_singleton();
    say(status == 0 ? "ready" : "failed");
    return status;
}
