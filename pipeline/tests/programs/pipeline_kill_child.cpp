// A pipeline in a process of its own, for the tests that kill it with
// SIGKILL in the middle of a depot step and start it again on the same
// storage folder.
//
//   pipeline_kill_child [--promote | --remove-older] [--pause=<depot>:<step>]
//
// The scratch root comes from VYRO_FS_ROOT; "pipeline.json" in its storage
// folder names the channel and the server. The program checks for updates
// (with deltas enabled), prints one line per event on standard output and
// ends with exit status 0 once the build is ready (after promoting it with
// --promote), 1 on UPDATER_ERROR, 3 when the check finds the installed build
// offered (NO_UPDATES), 2 when nothing ends within two minutes.
//
//   state <state> <error code> <error message>
//   depot <name> <state>
//   paused <depot>:<step>
//   refused <the log line>   (an answer at a form's address that was not
//                             that form, refused at its first bytes)
//
// --pause stops the pipeline at a point of one depot's chain and prints
// "paused" once it is there; the process then waits to be killed. The chain's
// steps run side by side while the bytes arrive; a pause holds the thread of
// one step as it logs, and the others stop as soon as their bounded pools are
// full:
//   decrypt, decompress, patch, hash
//               the step begins (the transfer may have ended meanwhile)
//   unpack      two of the capsule's entries are unpacked, the third begins
//   publish     the capsule passed; its folder is about to be renamed into place
//   published   the folder is in place; the depot's state is not saved yet
// and, with --promote, "--pause=builds:recorded": the promotion recorded
// the removal of the older builds, and saved nothing yet;
// "--pause=builds:promoted": "current.json" names the new build, "next.json"
// is not rewritten yet; "--pause=builds:removing": the promotion is about to
// move the first of the older builds' folders into "downloads";
// "--pause=builds:remove": it has moved one of them (it is about to move the
// second); "--pause=builds:contents": every older folder is moved aside,
// and the removal of their contents (then the cache's pruning) begins.
// --remove-older removes the older builds as the installer application does
// once the build's program succeeded, without promoting it (the same pauses
// but "promoted" apply).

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
    explicit pause_sink(pause_point point) : m_point(std::move(point)) {}

    void write(const vyro::kit::log_entry& entry) override
    {
        thread_local int unpacking_entries = -1;
        const std::string& text = entry.message;
        const std::string prefix = "OnComplete: Depot " + m_point.depot + " -> ";
        const bool ours = starts_with(text, prefix);
        const std::string step = ours ? text.substr(prefix.size()) : std::string();
        const char* const starts[][2] = {
            {"decrypt", "Decrypt"}, {"decompress", "Decompressing"}, {"patch", "Handle differential download"},
            {"hash", "Hashing"},    {"publish", "Publishing"},       {"published", "Published"}};
        for (const auto& start : starts) {
            if (m_point.step == start[0] && ours && step.rfind(start[1], 0) == 0 &&
                (step.size() == std::strlen(start[1]) || step[std::strlen(start[1])] == '\n')) {
                say("paused " + m_point.depot + ":" + m_point.step);
                wait_to_be_killed();
            }
        }
        const int removal = m_point.step == "removing" ? 1 : m_point.step == "remove" ? 2 : 0;
        if (removal != 0 && starts_with(text, "Removing obsolete depot checkout folder") && ++m_removals == removal) {
            say("paused " + m_point.depot + ":" + m_point.step);
            wait_to_be_killed();
        }
        const char* const promotion_steps[][2] = {{"recorded", "Recorded the removal of "},
                                                  {"promoted", "Promoted build '"},
                                                  {"contents", "Removing the contents of the older build's folder"}};
        for (const auto& promotion_step : promotion_steps)
            if (m_point.depot == "builds" && m_point.step == promotion_step[0] &&
                starts_with(text, promotion_step[1])) {
                say("paused " + m_point.depot + ":" + m_point.step);
                wait_to_be_killed();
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
    int m_removals = 0;
};

// Says which answers the transfers refused at their first bytes: the test
// tells them from the answers that were fetched.
class refusal_sink : public vyro::kit::log_sink {
public:
    void write(const vyro::kit::log_entry& entry) override
    {
        // The refusal's own line (the fallback names it again).
        if (starts_with(entry.message, "Depot '") && entry.message.find(" instead of the ") != std::string::npos) {
            std::string text = entry.message;
            while (!text.empty() && text.back() == '\n')
                text.pop_back();
            say("refused " + text);
        }
    }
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
    bool remove_older = false;
    pause_point point;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--promote") {
            promote = true;
        } else if (arg == "--remove-older") {
            remove_older = true;
        } else if (arg.compare(0, 8, "--pause=") == 0 && arg.find(':') != std::string::npos) {
            const std::string value = arg.substr(8);
            point.depot = value.substr(0, value.find(':'));
            point.step = value.substr(value.find(':') + 1);
        } else {
            std::fprintf(stderr, "usage: %s [--promote | --remove-older] [--pause=<depot>:<step>]\n", argv[0]);
            return 64;
        }
    }

    vyro::util::feature_flags::features::create_singleton();
    vyro::util::feature_flags::features::instance()->add_feature_definition("xdelta_enabled", true);

    outcome result;
    auto p = std::make_unique<vyro::pipeline::pipeline>();

    if (!point.step.empty()) {
        vyro::kit::logger_manager::instance().set_level(vyro::kit::log_development);
        vyro::kit::logger_manager::instance().add_sink(std::make_shared<pause_sink>(point));
    }
    vyro::kit::logger_manager::instance().add_sink(std::make_shared<refusal_sink>());

    p->set_depot_callback(
        [](updates::Depot_Info& info) { say("depot " + info.name() + " " + std::to_string(info.state())); });
    bool checking = false;
    p->set_status_callback([&](updates::Status& status) {
        say("state " + std::to_string(status.state()) + " " + std::to_string(status.error_code()) + " " +
            status.error_message());
        std::lock_guard<std::mutex> lock(result.mutex);
        if (status.state() == updates::Status::UPDATE_READY)
            result.exit_status = 0;
        else if (status.state() == updates::Status::UPDATER_ERROR)
            result.exit_status = 1;
        else if (status.state() == updates::Status::NO_UPDATES && checking)
            result.exit_status = 3;
        checking = checking || status.state() == updates::Status::CHECKING_FOR_UPDATES;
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
    else if (status == 0 && remove_older)
        p->remove_older_builds();
    p.reset();
    vyro::util::feature_flags::features::destroy_singleton();
    say(status == 0 ? "ready" : status == 3 ? "no updates" : "failed");
    return status;
}
