#include "vyro/util/process_control.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>

#include "vyro/testing/eventually.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"
#include "vyro/notifications/distributed_center.hpp"

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using vyro::notifications::distributed_center;
using vyro::util::process_control;

// Counts handler calls and lets the test wait for them.
struct handler_counts {
    std::mutex mutex;
    std::condition_variable changed;
    int shutdowns = 0;
    int activations = 0;

    std::function<void()> on_shutdown()
    {
        return [this] { bump(shutdowns); };
    }
    std::function<void()> on_activate()
    {
        return [this] { bump(activations); };
    }
    void bump(int& counter)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++counter;
        changed.notify_all();
    }
    bool wait(int want_shutdowns, int want_activations)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 5s,
                                [&] { return shutdowns >= want_shutdowns && activations >= want_activations; });
    }
    std::pair<int, int> now()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return {shutdowns, activations};
    }
};

class process_control_test : public vyro::testing::scratch_root_test {
protected:
    // Waits until a marker, posted last, reached an observer of its own.
    // The listeners of the name get the marker too (as a request without a
    // command) and may handle it, or earlier requests, a moment later:
    // what must have arrived is awaited, not assumed.
    void settle(const std::string& name)
    {
        std::mutex mutex;
        std::condition_variable arrived;
        bool done = false;
        auto& center = distributed_center::default_center();
        auto id = center.add_observer(name, name, [&](const vyro::notifications::notification& n) {
            if (n.info && n.info->count("marker")) {
                std::lock_guard<std::mutex> lock(mutex);
                done = true;
                arrived.notify_all();
            }
        });
        center.post(name, name, vyro::notifications::user_info{{"marker", "1"}});
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(arrived.wait_for(lock, 5s, [&] { return done; }));
        lock.unlock();
        center.remove_observer(id);
    }
};

TEST_F(process_control_test, the_notification_name_joins_the_bundle_prefix_and_the_name)
{
    process_control controller("quarvo_installer");
    EXPECT_EQ("com.vyro.quarvo.quarvo_installer", controller.notification_name());

    // What goes on the wire: that name as name and object, the command
    // under "cmd".
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<vyro::notifications::notification> seen;
    auto& center = distributed_center::default_center();
    auto id = center.add_observer("com.vyro.quarvo.quarvo_installer", "com.vyro.quarvo.quarvo_installer",
                                  [&](const vyro::notifications::notification& n) {
                                      std::lock_guard<std::mutex> lock(mutex);
                                      seen.push_back(n);
                                      arrived.notify_all();
                                  });
    controller.activate_other_instance();
    controller.shutdown_other_instances();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, 5s, [&] { return seen.size() == 2; }));
    }
    center.remove_observer(id);
    for (const auto& n : seen) {
        EXPECT_EQ("com.vyro.quarvo.quarvo_installer", n.name);
        EXPECT_EQ("com.vyro.quarvo.quarvo_installer", n.object);
    }
    EXPECT_EQ((vyro::notifications::user_info{{"cmd", "activate"}}), *seen[0].info);
    EXPECT_EQ((vyro::notifications::user_info{{"cmd", "shutdown"}}), *seen[1].info);
}

TEST_F(process_control_test, each_command_runs_only_its_own_handler)
{
    handler_counts counts;
    process_control listener("pc_commands");
    listener.listen_for_requests(counts.on_shutdown(), counts.on_activate());
    auto sender = process_control::create_process_controller("pc_commands");

    sender->activate_other_instance();
    ASSERT_TRUE(counts.wait(0, 1));
    settle(listener.notification_name());
    EXPECT_EQ(std::make_pair(0, 1), counts.now());

    sender->shutdown_other_instances();
    ASSERT_TRUE(counts.wait(1, 1));
    settle(listener.notification_name());
    EXPECT_EQ(std::make_pair(1, 1), counts.now());
    // Every delivery is logged: two requests and the two markers.
    // The listener may handle the marker just after settle()'s own observer.
    EXPECT_TRUE(vyro::testing::eventually([&] { return m_log.count("Entering control function...\n") >= 4; }));
    EXPECT_EQ(4u, m_log.count("Entering control function...\n"));
}

TEST_F(process_control_test, other_names_unknown_commands_and_missing_info_run_nothing)
{
    handler_counts counts;
    process_control listener("pc_unknown");
    listener.listen_for_requests(counts.on_shutdown(), counts.on_activate());
    process_control("pc_other").shutdown_other_instances();
    auto& center = distributed_center::default_center();
    const std::string name = listener.notification_name();
    center.post(name, name, vyro::notifications::user_info{{"cmd", "restart"}});
    center.post(name, name, vyro::notifications::user_info{{"command", "shutdown"}});
    center.post(name, name, std::nullopt);
    center.post(name, "another object", vyro::notifications::user_info{{"cmd", "shutdown"}});
    settle(name);
    EXPECT_EQ(std::make_pair(0, 0), counts.now());
    // Delivered and logged: the three posts of the listener's name and
    // object, and the marker.
    // The listener may handle the marker just after settle()'s own observer.
    EXPECT_TRUE(vyro::testing::eventually([&] { return m_log.count("Entering control function...\n") >= 4; }));
    EXPECT_EQ(4u, m_log.count("Entering control function...\n"));
}

TEST_F(process_control_test, empty_handlers_ignore_requests_and_a_second_listen_replaces_them)
{
    handler_counts counts;
    process_control listener("pc_empty");
    listener.listen_for_requests({}, {});
    listener.shutdown_other_instances();
    listener.activate_other_instance();
    settle(listener.notification_name());
    EXPECT_EQ(std::make_pair(0, 0), counts.now());

    listener.listen_for_requests(counts.on_shutdown(), counts.on_activate());
    listener.activate_other_instance();
    ASSERT_TRUE(counts.wait(0, 1));
    settle(listener.notification_name());
    // One registration: one call per request.
    EXPECT_EQ(std::make_pair(0, 1), counts.now());
}

TEST_F(process_control_test, a_destroyed_controller_leaves_nothing_behind)
{
    handler_counts counts;
    auto listener = std::make_unique<process_control>("pc_destroyed");
    listener->listen_for_requests(counts.on_shutdown(), counts.on_activate());
    fs::path folder = m_root / "tmp" / ("vyro-notifications-" + std::to_string(::getuid()));
    EXPECT_FALSE(fs::is_empty(folder));
    listener.reset();
    EXPECT_TRUE(fs::is_empty(folder));
    process_control("pc_destroyed").shutdown_other_instances();
    settle("com.vyro.quarvo.pc_destroyed");
    EXPECT_EQ(std::make_pair(0, 0), counts.now());
    process_control never_listened("pc_destroyed");
}

TEST_F(process_control_test, a_handler_may_destroy_its_own_controller)
{
    std::mutex mutex;
    std::condition_variable done;
    bool called = false;
    auto listener = std::make_unique<process_control>("pc_self_destroy");
    listener->listen_for_requests(
        [&] {
            listener.reset();
            std::lock_guard<std::mutex> lock(mutex);
            called = true;
            done.notify_all();
        },
        {});
    process_control("pc_self_destroy").shutdown_other_instances();
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(done.wait_for(lock, 5s, [&] { return called; }));
}

TEST_F(process_control_test, lockdown_is_never_set)
{
    process_control controller("pc_lockdown");
    EXPECT_FALSE(controller.is_under_lockdown());
    EXPECT_TRUE(controller.initialize());
    EXPECT_FALSE(controller.is_under_lockdown());
    controller.global_lockdown();
    EXPECT_FALSE(controller.is_under_lockdown());
}

// One installer at a time on a storage folder: the lock is held until it is
// released, and a name that is not a plain file gives a reason instead of a
// wait.
TEST_F(process_control_test, a_single_instance_lock_admits_one_holder_at_a_time)
{
    const fs::path shared = m_root / "shared";
    fs::create_directories(shared);
    std::error_code ec;
    const auto folder = vyro::kit::directory::open(shared.string(), ec);
    ASSERT_TRUE(folder) << ec.message();

    vyro::util::single_instance_lock first;
    vyro::util::single_instance_lock second;
    std::string problem;
    ASSERT_TRUE(first.try_lock(folder, "tool", problem)) << problem;
    EXPECT_TRUE(first.locked());
    EXPECT_TRUE(fs::is_regular_file(shared / ".tool.lock"));
    EXPECT_EQ(0600u, static_cast<unsigned>(fs::status(shared / ".tool.lock").permissions()));
    EXPECT_FALSE(second.try_lock(folder, "tool", problem));
    EXPECT_TRUE(problem.empty()) << problem;
    EXPECT_FALSE(second.locked());
    first.release();
    EXPECT_TRUE(second.try_lock(folder, "tool", problem)) << problem;
}

// The other user's side of the tests below: a lock in the folder
// VYRO_FOLDER is refused, the refusal naming VYRO_NAMED or being
// VYRO_REFUSAL whole.
TEST(process_control_other_user, DISABLED_is_refused_the_lock)
{
    std::error_code error;
    const auto theirs = vyro::kit::directory::open(vyro::testing::scenario_argument("VYRO_FOLDER"), error);
    ASSERT_TRUE(theirs) << error.message();
    vyro::util::single_instance_lock lock;
    std::string why;
    EXPECT_FALSE(lock.try_lock(theirs, "tool", why));
    if (std::getenv("VYRO_REFUSAL") != nullptr)
        EXPECT_EQ(vyro::testing::scenario_argument("VYRO_REFUSAL"), why);
    else
        EXPECT_NE(std::string::npos, why.find(vyro::testing::scenario_argument("VYRO_NAMED"))) << why;
}

::testing::AssertionResult refused_to_other_user(const fs::path& folder, const std::string& expected)
{
    return vyro::testing::run_scenario_as(vyro::testing::other_uid, vyro::testing::other_gid,
                                          "process_control_other_user.DISABLED_is_refused_the_lock",
                                          {"VYRO_FOLDER=" + folder.string(), expected});
}

// The other user, once it could open what was planted at VYRO_LOCK_FILE,
// holds its lock until killed.
TEST(process_control_racer, DISABLED_holds_the_lock_file)
{
    const std::string lock_file = vyro::testing::scenario_argument("VYRO_LOCK_FILE");
    int held = -1;
    vyro::testing::race_as_scenario([&] {
        if (held >= 0)
            return;
        const int fd = ::open(lock_file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            held = fd;
        else if (fd >= 0)
            ::close(fd);
    });
}

// The folder's owner makes a lock file at VYRO_LOCK_FILE whenever the name
// is free. Each file is 0666 from its first moment (this process's own
// umask): a file root finds is the one the test expects named, never one
// caught between its creation and a change of mode.
TEST(process_control_racer, DISABLED_puts_back_a_lock_file_open_to_all)
{
    const std::string lock_file = vyro::testing::scenario_argument("VYRO_LOCK_FILE");
    ::umask(0);
    vyro::testing::race_as_scenario([&] {
        const int fd = ::open(lock_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0)
            ::close(fd);
    });
}

// No other user can hold the lock of a folder that is not theirs, or plant
// one that keeps its owner out: the file is 0600 and only a file of the
// folder's owner that nobody else can open is locked. Root puts anything
// else aside (once) and takes the lock; a process that does not own the
// folder says what is wrong and never waits.
TEST_F(process_control_test, another_user_can_neither_hold_nor_plant_the_lock)
{
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const fs::path folder_path = m_root / "storage";
    fs::create_directories(folder_path);
    ::chmod(folder_path.c_str(), 0755);
    std::error_code ec;
    const auto folder = vyro::kit::directory::open(folder_path.string(), ec);
    ASSERT_TRUE(folder) << ec.message();
    const fs::path lock_file = folder_path / ".tool.lock";

    // Root's lock file: the other user cannot open it, so cannot hold it.
    {
        vyro::util::single_instance_lock mine;
        std::string problem;
        ASSERT_TRUE(mine.try_lock(folder, "tool", problem)) << problem;
    }
    EXPECT_TRUE(refused_to_other_user(folder_path, "VYRO_NAMED=" + lock_file.string()));

    struct plant_case {
        const char* name;
        std::function<void()> plant;
        std::string user_says;  // what a process that may not move it says
    };
    const std::string unused = "the lock file '" + lock_file.string() + "' is not used: ";
    const std::string owner = std::to_string(vyro::testing::third_uid());
    const std::vector<plant_case> cases = {
        {"a file of another user",
         [&] {
             vyro::testing::write_file(lock_file, "", 0600);
             ::chown(lock_file.c_str(), vyro::testing::other_uid, vyro::testing::other_gid);
         },
         unused + "it is owned by uid 65534, not by the folder's owner, uid " + owner},
        {"root's file that others may open (an older installation's)",
         [&] { vyro::testing::write_file(lock_file, "", 0644); },
         unused + "it is owned by uid 0, not by the folder's owner, uid " + owner},
        {"a file of the folder's owner that others may open",
         [&] {
             vyro::testing::write_file(lock_file, "", 0644);
             ::chown(lock_file.c_str(), vyro::testing::third_uid(), vyro::testing::third_gid());
         },
         unused + "its mode 0644 lets others open it"},
        {"a second name",
         [&] {
             vyro::testing::write_file(m_root / "elsewhere.lock", "", 0600);
             fs::create_hard_link(m_root / "elsewhere.lock", lock_file);
         },
         "cannot open the lock file '" + lock_file.string() + "': Permission denied"},
        {"a pipe", [&] { ::mkfifo(lock_file.c_str(), 0666); }, unused + "it is not a regular file"},
        {"a link", [&] { fs::create_symlink(m_root / "elsewhere.lock", lock_file); },
         unused + "it is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(folder_path))
            fs::remove(entry.path());
        fs::remove(m_root / "elsewhere.lock");
        c.plant();
        // A process whose folder this is not reports it.
        ASSERT_EQ(0, ::chown(folder_path.c_str(), vyro::testing::third_uid(), vyro::testing::third_gid()));
        EXPECT_TRUE(refused_to_other_user(folder_path, "VYRO_REFUSAL=" + c.user_says));
        ASSERT_EQ(0, ::chown(folder_path.c_str(), 0, 0));
        // The other user holds what was planted, where it can open it.
        vyro::testing::other_user_racer holder("process_control_racer.DISABLED_holds_the_lock_file",
                                               {"VYRO_LOCK_FILE=" + lock_file.string()});
        ASSERT_TRUE(holder.wait_for_rounds(2));
        // Root puts it aside once and takes a lock file of its own.
        vyro::util::single_instance_lock root_lock;
        std::string problem;
        EXPECT_TRUE(root_lock.try_lock(folder, "tool", problem)) << problem;
        struct stat st {};
        ASSERT_EQ(0, ::lstat(lock_file.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_EQ(1u, st.st_nlink);
        std::size_t aside = 0;
        for (const auto& entry : fs::directory_iterator(folder_path))
            aside += entry.path().filename().string().rfind("..tool.lock.untrusted-", 0) == 0 ? 1 : 0;
        EXPECT_EQ(1u, aside);
    }
}

// The folder's owner puts a lock file others may open back at the name as
// fast as root puts it aside: root either takes the lock with a file of its
// own or says that each one it put aside was replaced, naming what was
// wrong with it; never a cause that is no cause.
TEST_F(process_control_test, a_lock_file_replaced_after_each_put_aside_is_named_as_such)
{
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const fs::path folder_path = m_root / "storage";
    fs::create_directories(folder_path);
    ASSERT_EQ(0, ::chmod(folder_path.c_str(), 0755));
    ASSERT_EQ(0, ::chown(folder_path.c_str(), vyro::testing::other_uid, vyro::testing::other_gid));
    std::error_code ec;
    const auto folder = vyro::kit::directory::open(folder_path.string(), ec);
    ASSERT_TRUE(folder) << ec.message();
    const fs::path lock_file = folder_path / ".tool.lock";
    vyro::testing::other_user_racer owner("process_control_racer.DISABLED_puts_back_a_lock_file_open_to_all",
                                          {"VYRO_LOCK_FILE=" + lock_file.string()});
    ASSERT_TRUE(owner.wait_for_rounds(2));
    const std::string replaced = "the lock file '" + lock_file.string() +
                                 "' is not used: each one put aside was replaced by another (its mode 0666 lets "
                                 "others open it)";
    int times_replaced = 0;
    const bool seen = vyro::testing::eventually(
        [&] {
            vyro::util::single_instance_lock lock;
            std::string problem;
            if (lock.try_lock(folder, "tool", problem))
                return false;
            EXPECT_EQ(replaced, problem);
            times_replaced += problem == replaced ? 1 : 0;
            return times_replaced > 0;
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(seen);
}

// Copies of this test program, named like the installer, talking to each
// other. The peer side is the test at the end of this file, which does its
// work only when the environment asks for it.
class process_control_peers_test : public vyro::testing::scratch_root_test {
protected:
    void SetUp() override
    {
        scratch_root_test::SetUp();
        fs::create_directories(m_root / "bin");
        fs::permissions(m_root / "bin", fs::perms(0755));
        m_program = m_root / "bin" / "quarvo_installer";
        fs::copy_file(fs::read_symlink("/proc/self/exe"), m_program);
        fs::permissions(m_program, fs::perms(0755));
    }
    // A copy in `mode`, run as this user or, with `as_other_user`, as the
    // unprivileged test user.
    vyro::testing::child peer(const std::string& mode, const std::string& output, bool as_other_user = false)
    {
        ::setenv("VYRO_PROCESS_CONTROL_PEER", mode.c_str(), 1);
        std::vector<std::string> argv{m_program.string(), "--gtest_filter=process_control_peer.run"};
        const std::string out = (m_root / output).string();
        vyro::testing::child started =
            as_other_user ? vyro::testing::child(argv, vyro::testing::other_uid, vyro::testing::other_gid, out)
                          : vyro::testing::child(argv, out);
        ::unsetenv("VYRO_PROCESS_CONTROL_PEER");
        return started;
    }
    // The shared temporary folder of the scratch root, open to every user
    // as the real one is.
    void share_temp_folder()
    {
        fs::create_directories(m_root / "tmp");
        fs::permissions(m_root / "tmp", fs::perms(01777));
    }
    std::string output(const std::string& name)
    {
        std::ifstream in((m_root / name).string());
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    bool wait_for_output(const std::string& name, const std::string& text)
    {
        return vyro::testing::eventually([&] { return output(name).find(text) != std::string::npos; }, 20s);
    }
    fs::path m_program;
};

TEST_F(process_control_peers_test, two_instances_exchange_activate_and_shutdown)
{
    auto first = peer("listen", "first.out");
    ASSERT_TRUE(wait_for_output("first.out", "listening\n")) << output("first.out");
    EXPECT_NE(std::string::npos, output("first.out").find("first instance: 1\n"));

    auto second = peer("activate", "second.out");
    EXPECT_EQ(0, second.wait(20s));
    EXPECT_NE(std::string::npos, output("second.out").find("first instance: 0\n"));
    ASSERT_TRUE(wait_for_output("first.out", "activate\n"));

    auto third = peer("shutdown", "third.out");
    EXPECT_EQ(0, third.wait(20s));
    EXPECT_EQ(0, first.wait(20s));
    EXPECT_NE(std::string::npos, output("first.out").find("activate\nshutdown\n")) << output("first.out");

    // With the listener gone, a copy is the first instance again.
    auto alone = peer("activate", "alone.out");
    EXPECT_EQ(0, alone.wait(20s));
    EXPECT_NE(std::string::npos, output("alone.out").find("first instance: 1\n"));
}

TEST_F(process_control_peers_test, another_users_request_is_not_obeyed)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "running a copy as another user needs root";
    share_temp_folder();
    auto first = peer("listen", "first.out");
    ASSERT_TRUE(wait_for_output("first.out", "listening\n")) << output("first.out");

    auto foreign = peer("shutdown", "foreign.out", true);
    EXPECT_EQ(0, foreign.wait(20s));
    EXPECT_NE(std::string::npos, output("foreign.out").find("posted\n"));
    // A request of this user arrives behind the foreign one.
    auto activate = peer("activate", "activate.out");
    EXPECT_EQ(0, activate.wait(20s));
    ASSERT_TRUE(wait_for_output("first.out", "activate\n")) << output("first.out");
    EXPECT_EQ(0, ::kill(first.pid(), 0));  // still running
    EXPECT_EQ(std::string::npos, output("first.out").find("shutdown\n"));

    auto mine = peer("shutdown", "mine.out");
    EXPECT_EQ(0, mine.wait(20s));
    EXPECT_EQ(0, first.wait(20s));
}

// The installation engine runs as root and must reach the programs of the
// user at the console.
TEST_F(process_control_peers_test, roots_requests_reach_another_users_instance)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "running a copy as another user needs root";
    share_temp_folder();
    auto listener = peer("listen", "listener.out", true);
    ASSERT_TRUE(wait_for_output("listener.out", "listening\n")) << output("listener.out");

    // The other user's copy does not make root's copy a second instance.
    auto activate = peer("activate", "activate.out");
    EXPECT_EQ(0, activate.wait(20s));
    EXPECT_NE(std::string::npos, output("activate.out").find("first instance: 1\n")) << output("activate.out");
    ASSERT_TRUE(wait_for_output("listener.out", "activate\n")) << output("listener.out");

    process_control("quarvo_installer").shutdown_other_instances();
    EXPECT_EQ(0, listener.wait(20s));
    EXPECT_NE(std::string::npos, output("listener.out").find("activate\nshutdown\n")) << output("listener.out");
}

// The peer: "listen" reports whether it is the first instance, listens and
// ends after a shutdown request; "activate" and "shutdown" report the same
// and post that request.
TEST(process_control_peer, run)
{
    const char* mode = std::getenv("VYRO_PROCESS_CONTROL_PEER");
    if (mode == nullptr)
        GTEST_SKIP() << "runs only as a peer of process_control_peers_test";
    auto controller = process_control::create_process_controller("quarvo_installer");
    std::cout << "first instance: " << controller->is_first_instance() << "\n" << std::flush;
    if (std::string(mode) == "activate") {
        controller->activate_other_instance();
    } else if (std::string(mode) == "shutdown") {
        controller->shutdown_other_instances();
    } else {
        std::mutex mutex;
        std::condition_variable stopped;
        bool shutdown = false;
        controller->listen_for_requests(
            [&] {
                std::cout << "shutdown\n" << std::flush;
                std::lock_guard<std::mutex> lock(mutex);
                shutdown = true;
                stopped.notify_all();
            },
            [] { std::cout << "activate\n"
                           << std::flush; });
        std::cout << "listening\n" << std::flush;
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(stopped.wait_for(lock, 60s, [&] { return shutdown; }));
    }
    std::cout << "posted\n" << std::flush;
}

}  // namespace
