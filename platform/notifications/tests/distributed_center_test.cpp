#include "vyro/notifications/distributed_center.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <iostream>
#include <poll.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/filesystem.hpp>

#include "vyro/kit/logger.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/log_capture.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

namespace fs = boost::filesystem;
using vyro::notifications::distributed_center;
using vyro::notifications::notification;
using vyro::notifications::user_info;
using namespace std::chrono_literals;

using vyro::testing::as_other_user;
constexpr uid_t other_user = vyro::testing::other_uid;
constexpr gid_t other_group = vyro::testing::other_gid;

// Sends raw bytes to a socket path, as any process could.
bool send_datagram(const char* path, const std::string& bytes)
{
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
    ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::close(fd);
    return n == static_cast<ssize_t>(bytes.size());
}

// Reads `fd` into `text` until it holds `wanted`, the writer closes it, or
// the time is up; true when `wanted` arrived.
bool read_until(int fd, const std::string& wanted, std::string& text, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.find(wanted) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buffer[256];
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0)
            return false;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// The owner of a path (not followed), or -1.
long long owner_of(const fs::path& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_uid) : -1;
}

// Collects deliveries and lets the test wait for them.
class inbox {
public:
    distributed_center::handler handler()
    {
        return [this](const notification& n) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.push_back(n);
            m_changed.notify_all();
        };
    }
    // Waits until `count` notifications arrived (true) or the time is up.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = vyro::testing::default_deadline)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_received.size() >= count; });
    }
    std::vector<notification> received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<notification> m_received;
};

class distributed_center_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_runtime.unset();
        m_folder = m_root / "tmp" / ("vyro-notifications-" + std::to_string(::getuid()));
    }
    void TearDown() override
    {
        for (auto id : m_ids)
            center().remove_observer(id);
        m_ids.clear();
    }
    // Removes this test's observers.
    void remove_all_observers()
    {
        for (auto id : m_ids)
            center().remove_observer(id);
        m_ids.clear();
    }
    // The shared temporary folder of the scratch root, open to every user
    // as the real one is.
    fs::path share_temp_folder()
    {
        fs::create_directories(m_root / "tmp");
        fs::permissions(m_root / "tmp", fs::perms(01777));
        return m_root / "tmp";
    }
    // The folder that holds the one socket of the test's observers.
    fs::path socket_folder_in_use()
    {
        for (fs::recursive_directory_iterator it(m_root), end; it != end; ++it) {
            struct stat info {};
            if (::lstat(it->path().c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
                return it->path().parent_path();
        }
        return {};
    }
    static distributed_center& center() { return distributed_center::default_center(); }
    distributed_center::observer_id observe(const std::string& name, const std::string& object,
                                            distributed_center::handler h)
    {
        auto id = center().add_observer(name, object, std::move(h));
        if (id != 0)
            m_ids.push_back(id);
        return id;
    }
    std::vector<std::string> sockets()
    {
        std::vector<std::string> names;
        if (fs::exists(m_folder)) {
            for (fs::directory_iterator it(m_folder), end; it != end; ++it)
                names.push_back(it->path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // Sends raw bytes to an observer's socket, as a foreign poster would.
    void send_raw(const std::string& socket_name, const std::string& bytes)
    {
        int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = (m_folder / socket_name).string();
        ASSERT_LT(path.size(), sizeof(address.sun_path));
        path.copy(address.sun_path, path.size());
        ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::close(fd);
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), n);
    }

    const vyro::testing::scratch_root m_scratch_root{"notifications"};
    const fs::path m_root = m_scratch_root.root();
    vyro::testing::scoped_environment m_runtime{"XDG_RUNTIME_DIR"};
    fs::path m_folder;
    vyro::testing::log_capture m_log{vyro::testing::log_capture::keep_level};
    std::vector<distributed_center::observer_id> m_ids;
};

TEST_F(distributed_center_test, delivers_name_object_and_info_to_observers_of_the_name)
{
    inbox mine, other, any_object, wrong_object;
    ASSERT_NE(0u, observe("com.vyro.quarvo.a", "com.vyro.quarvo.a", mine.handler()));
    ASSERT_NE(0u, observe("com.vyro.quarvo.b", "com.vyro.quarvo.b", other.handler()));
    ASSERT_NE(0u, observe("com.vyro.quarvo.a", "", any_object.handler()));
    ASSERT_NE(0u, observe("com.vyro.quarvo.a", "something else", wrong_object.handler()));

    ASSERT_TRUE(center().post("com.vyro.quarvo.a", "com.vyro.quarvo.a", user_info{{"cmd", "activate"}}));
    ASSERT_TRUE(mine.wait_for(1));
    ASSERT_TRUE(any_object.wait_for(1));
    auto got = mine.received();
    EXPECT_EQ("com.vyro.quarvo.a", got[0].name);
    EXPECT_EQ("com.vyro.quarvo.a", got[0].object);
    ASSERT_TRUE(got[0].info.has_value());
    EXPECT_EQ((user_info{{"cmd", "activate"}}), *got[0].info);

    // A later post proves that nothing else was on its way to the others.
    ASSERT_TRUE(center().post("com.vyro.quarvo.b", "com.vyro.quarvo.b", std::nullopt));
    ASSERT_TRUE(other.wait_for(1));
    EXPECT_FALSE(other.received()[0].info.has_value());
    EXPECT_EQ(1u, other.received().size());
    EXPECT_EQ(1u, mine.received().size());
    EXPECT_TRUE(wrong_object.received().empty());
}

TEST_F(distributed_center_test, posting_without_observers_succeeds_and_reaches_nobody)
{
    EXPECT_TRUE(center().post("com.vyro.quarvo.nobody", "x", user_info{{"cmd", "shutdown"}}));
}

TEST_F(distributed_center_test, user_folder_is_private_and_holds_one_socket_per_observer)
{
    inbox box;
    auto id = observe("n", "", box.handler());
    ASSERT_NE(0u, id);
    struct stat info {};
    ASSERT_EQ(0, ::lstat(m_folder.c_str(), &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(0700u, info.st_mode & 07777);
    EXPECT_EQ(1u, sockets().size());
    center().remove_observer(id);
    EXPECT_TRUE(sockets().empty());
}

TEST_F(distributed_center_test, a_loosened_folder_of_the_user_is_tightened)
{
    fs::create_directories(m_folder);
    ::chmod(m_folder.c_str(), 0777);
    inbox box;
    ASSERT_NE(0u, observe("n", "", box.handler()));
    struct stat info {};
    ASSERT_EQ(0, ::lstat(m_folder.c_str(), &info));
    EXPECT_EQ(0700u, info.st_mode & 07777);
}

// The user's side of the test below: observes and posts in the file-system
// root it is given, and says how often the shared temporary folder was
// reported.
TEST(distributed_center_temp_folder, DISABLED_observes_and_posts)
{
    using vyro::testing::scenario_argument;
    vyro::testing::log_capture log{vyro::testing::log_capture::keep_level};
    distributed_center& center = distributed_center::default_center();
    inbox box;
    const auto id = center.add_observer("n", "", box.handler());
    EXPECT_EQ(scenario_argument("VYRO_OBSERVED") == "1", id != 0);
    EXPECT_TRUE(center.post("n", "", std::nullopt));
    if (id != 0) {
        EXPECT_TRUE(box.wait_for(1));
        center.remove_observer(id);
    }
    const auto reports = log.lines_with("the shared temporary folder '" + scenario_argument("VYRO_FS_ROOT") + "/tmp'");
    EXPECT_EQ(std::stoul(scenario_argument("VYRO_REPORTS")), reports.size());
    for (const auto& line : reports)
        EXPECT_NE(std::string::npos, line.find("cannot make the shared temporary folder")) << line;
}

// A root without "tmp" (a scratch root laid out without it): whoever may
// make it makes it as the machine's /tmp is, mode 1777, root's when root
// makes it, so that every user's folder fits in it. A user who may not (a
// root of root's) goes on without it, told once, and posts still succeed.
TEST_F(distributed_center_test, a_missing_temporary_folder_is_made_as_the_machines_or_reported_once)
{
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const fs::path users_root = m_root / "users-root";
    struct temp_case {
        const char* what;
        bool as_root;
        fs::path root;
        long long owner;  // of the folder made; -1: none is made
    };
    const temp_case cases[] = {
        {"root in a root of root's", true, m_root, 0},
        {"a user in a root of their own", false, users_root, other_user},
        {"a user in a root of root's", false, m_root, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_root / "tmp");
        fs::remove_all(users_root);
        fs::create_directories(users_root);
        ASSERT_EQ(0, ::chown(users_root.c_str(), other_user, other_group));
        const fs::path tmp = c.root / "tmp";
        if (c.as_root) {
            inbox box;
            ASSERT_NE(0u, observe("n", "", box.handler()));
            ASSERT_TRUE(center().post("n", "", std::nullopt));
            EXPECT_TRUE(box.wait_for(1));
            remove_all_observers();
        } else {
            EXPECT_TRUE(vyro::testing::run_scenario_as(
                other_user, other_group, "distributed_center_temp_folder.DISABLED_observes_and_posts",
                {"VYRO_FS_ROOT=" + c.root.string(), std::string("VYRO_OBSERVED=") + (c.owner >= 0 ? "1" : "0"),
                 std::string("VYRO_REPORTS=") + (c.owner >= 0 ? "0" : "1")}));
        }
        struct stat info {};
        if (c.owner < 0) {
            EXPECT_NE(0, ::lstat(tmp.c_str(), &info));
            continue;
        }
        ASSERT_EQ(0, ::lstat(tmp.c_str(), &info));
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(c.owner, static_cast<long long>(info.st_uid));
        EXPECT_EQ(01777u, info.st_mode & 07777);
    }
}

// The folder name in the shared temporary folder is predictable: whatever
// another user (or a careless program) put there first must neither switch
// notifications off nor receive the sockets.
TEST_F(distributed_center_test, a_name_taken_first_does_not_switch_notifications_off)
{
    const fs::path tmp = share_temp_folder();
    const fs::path elsewhere = m_root / "elsewhere";
    struct case_t {
        const char* what;
        bool needs_root;
        std::function<bool()> plant;
    };
    const case_t cases[] = {
        {"a link to a folder elsewhere", false,
         [&] {
             fs::create_directories(elsewhere);
             fs::create_directory_symlink(elsewhere, m_folder);
             return true;
         }},
        {"a file", false,
         [&] {
             std::ofstream(m_folder.string()) << "x";
             return fs::is_regular_file(m_folder);
         }},
        {"another user's folder", true,
         [&] { return as_other_user().mkdir(m_folder, 0755).run() && owner_of(m_folder) == other_user; }},
        {"another user's link to a folder of this user", true,
         [&] {
             fs::create_directories(elsewhere);
             ::chmod(elsewhere.c_str(), 0700);
             return static_cast<bool>(as_other_user().symlink(elsewhere, m_folder).run());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::getuid() != 0)
            continue;  // only root can act as another user
        ASSERT_TRUE(c.plant());
        inbox box;
        ASSERT_NE(0u, observe("n", "", box.handler()));
        ASSERT_TRUE(center().post("n", "", user_info{{"cmd", "shutdown"}}));
        EXPECT_TRUE(box.wait_for(1));
        const fs::path used = socket_folder_in_use();
        EXPECT_EQ(tmp, used.parent_path());
        EXPECT_EQ(0u, used.filename().string().find(m_folder.filename().string() + "-")) << used;
        EXPECT_EQ(static_cast<long long>(::getuid()), owner_of(used));
        EXPECT_TRUE(!fs::exists(elsewhere) || fs::is_empty(elsewhere));
        EXPECT_TRUE(m_log.contains("passing it over"));

        // Later observers and posters of the user find the same folder.
        inbox later;
        ASSERT_NE(0u, observe("n", "", later.handler()));
        ASSERT_TRUE(center().post("n", "", std::nullopt));
        EXPECT_TRUE(later.wait_for(1));
        EXPECT_TRUE(box.wait_for(2));
        std::size_t folders = 0;
        for (fs::directory_iterator it(tmp), end; it != end; ++it)
            folders += it->path().filename().string().find(m_folder.filename().string()) == 0;
        EXPECT_EQ(2u, folders);  // the planted name and one folder of the user

        remove_all_observers();
        for (fs::directory_iterator it(tmp), end; it != end; ++it)
            fs::remove_all(it->path());
        fs::remove_all(elsewhere);
    }
}

// The user's runtime folder is used when it is a real folder of the user
// with no access for others.
TEST_F(distributed_center_test, the_runtime_folder_is_used_when_it_is_private_to_the_user)
{
    const std::string uid = std::to_string(::getuid());
    const fs::path run_user = m_root / "run" / "user" / uid;
    const fs::path xdg = m_root / "xdg";
    struct case_t {
        const char* what;
        std::function<void()> prepare;
        fs::path expected;
    };
    auto private_folder = [](const fs::path& p) {
        fs::create_directories(p);
        ::chmod(p.c_str(), 0700);
    };
    const case_t cases[] = {
        {"/run/user/<uid>", [&] { private_folder(run_user); }, run_user / "vyro-notifications"},
        {"/run/user/<uid> open to others",
         [&] {
             private_folder(run_user);
             ::chmod(run_user.c_str(), 0755);
         },
         m_folder},
        {"/run/user/<uid> as a link",
         [&] {
             private_folder(xdg);
             fs::create_directories(run_user.parent_path());
             fs::create_directory_symlink(xdg, run_user);
         },
         m_folder},
        {"XDG_RUNTIME_DIR without /run/user/<uid>",
         [&] {
             private_folder(xdg);
             ::setenv("XDG_RUNTIME_DIR", "/xdg", 1);
         },
         xdg / "vyro-notifications"},
        {"both: /run/user/<uid> first",
         [&] {
             private_folder(xdg);
             private_folder(run_user);
             ::setenv("XDG_RUNTIME_DIR", "/xdg", 1);
         },
         run_user / "vyro-notifications"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        inbox box;
        ASSERT_NE(0u, observe("n", "", box.handler()));
        ASSERT_TRUE(center().post("n", "", std::nullopt));
        EXPECT_TRUE(box.wait_for(1));
        EXPECT_EQ(c.expected, socket_folder_in_use());
        struct stat info {};
        ASSERT_EQ(0, ::lstat(c.expected.c_str(), &info));
        EXPECT_EQ(0700u, info.st_mode & 07777);

        remove_all_observers();
        ::unsetenv("XDG_RUNTIME_DIR");
        fs::remove_all(m_root / "run");
        fs::remove_all(xdg);
        fs::remove_all(m_root / "tmp");
    }
}

TEST_F(distributed_center_test, removed_observers_receive_nothing)
{
    inbox kept, removed;
    observe("n", "", kept.handler());
    auto id = observe("n", "", removed.handler());
    center().remove_observer(id);
    center().remove_observer(id);      // twice is harmless
    center().remove_observer(999999);  // unknown too
    ASSERT_TRUE(center().post("n", "", std::nullopt));
    ASSERT_TRUE(kept.wait_for(1));
    EXPECT_TRUE(removed.received().empty());
}

TEST_F(distributed_center_test, remove_waits_for_a_running_handler)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    bool finished = false;
    bool removed = false;
    auto id = observe("n", "", [&](const notification&) {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return released; });
        finished = true;
    });
    ASSERT_TRUE(center().post("n", "", std::nullopt));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return entered; }));
    }
    std::thread remover([&] {
        center().remove_observer(id);
        std::lock_guard<std::mutex> lock(mutex);
        removed = true;
        changed.notify_all();
    });
    {
        // While the handler is held, the removal must not return; this wait
        // can only end by its deadline when all is well.
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_FALSE(changed.wait_for(lock, 200ms, [&] { return removed; }));
        released = true;
        changed.notify_all();
        EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return removed; }));
        EXPECT_TRUE(finished);
    }
    remover.join();
}

TEST_F(distributed_center_test, a_handler_may_remove_its_own_observer)
{
    inbox after, flushed;
    distributed_center::observer_id id = 0;
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    id = observe("n", "", [&](const notification&) {
        center().remove_observer(id);
        std::lock_guard<std::mutex> lock(mutex);
        ++calls;
        changed.notify_all();
    });
    observe("n", "", after.handler());
    // Both notifications wait in the socket before the first is handled.
    ASSERT_TRUE(center().post("n", "", std::nullopt));
    ASSERT_TRUE(center().post("n", "", std::nullopt));
    ASSERT_TRUE(after.wait_for(2));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return calls >= 1; }));
    }
    // One delivery thread handles every socket in turn: once a later
    // notification has been handled, nothing is left for the removed one.
    observe("flush", "", flushed.handler());
    ASSERT_TRUE(center().post("flush", "", std::nullopt));
    ASSERT_TRUE(flushed.wait_for(1));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(1, calls);
}

TEST_F(distributed_center_test, malformed_datagrams_are_ignored_and_delivery_goes_on)
{
    inbox box;
    ASSERT_NE(0u, observe("n", "", box.handler()));
    auto names = sockets();
    ASSERT_EQ(1u, names.size());
    const std::string bad[] = {
        "not json",
        "[1, 2]",
        R"({"name": 5, "object": ""})",
        R"({"object": "", "info": {"cmd": "shutdown"}})",
        R"({"name": "other", "object": "", "info": {"cmd": "shutdown"}})",
        std::string(1, '\0'),
    };
    for (const auto& bytes : bad)
        send_raw(names[0], bytes);
    // Values that are not text are dropped, the rest kept.
    send_raw(names[0], R"({"name": "n", "object": "o", "info": {"cmd": 7, "x": "y", "z": null}})");
    ASSERT_TRUE(box.wait_for(1));
    auto got = box.received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("o", got[0].object);
    EXPECT_EQ((user_info{{"x", "y"}}), *got[0].info);
    EXPECT_TRUE(m_log.contains("ignoring a malformed notification"));
}

TEST_F(distributed_center_test, sockets_left_by_ended_processes_are_removed_by_posters)
{
    fs::create_directories(m_folder);
    ::chmod(m_folder.c_str(), 0700);
    inbox box;
    ASSERT_NE(0u, observe("n", "", box.handler()));
    auto live = sockets();
    ASSERT_EQ(1u, live.size());
    // A bound socket whose owner closed it, named like an observer of "n".
    std::string stale = live[0].substr(0, live[0].find('-', 2) + 1) + "1-0000000000000000";
    {
        int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = (m_folder / stale).string();
        path.copy(address.sun_path, path.size());
        ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        ::close(fd);
    }
    ASSERT_EQ(2u, sockets().size());
    ASSERT_TRUE(center().post("n", "", std::nullopt));
    ASSERT_TRUE(box.wait_for(1));
    EXPECT_EQ(live, sockets());
}

TEST_F(distributed_center_test, too_large_notifications_are_not_posted)
{
    EXPECT_FALSE(center().post("n", "", user_info{{"blob", std::string(70000, 'x')}}));
    EXPECT_TRUE(m_log.contains("too large"));
}

// The other user's side of the test below.
TEST(distributed_center_other_user, DISABLED_sends_a_datagram)
{
    EXPECT_TRUE(send_datagram(vyro::testing::scenario_argument("VYRO_SOCKET").c_str(),
                              vyro::testing::scenario_argument("VYRO_PAYLOAD")));
}

TEST_F(distributed_center_test, another_users_datagram_is_ignored_with_a_log_line)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "sending as another user needs root";
    inbox box;
    ASSERT_NE(0u, observe("n", "", box.handler()));
    auto names = sockets();
    ASSERT_EQ(1u, names.size());
    // Open the way for the other user, as a careless administrator might;
    // the credentials check must still hold.
    const std::string target = (m_folder / names[0]).string();
    for (fs::path p = m_folder; p != m_root.parent_path(); p = p.parent_path())
        ::chmod(p.c_str(), 0755);
    ::chmod(target.c_str(), 0777);
    const std::string payload = R"({"name": "n", "object": "", "info": {"cmd": "shutdown"}})";
    ASSERT_TRUE(vyro::testing::run_scenario_as(other_user, other_group,
                                               "distributed_center_other_user.DISABLED_sends_a_datagram",
                                               {"VYRO_SOCKET=" + target, "VYRO_PAYLOAD=" + payload}));
    // The same bytes from this user arrive behind the foreign ones, in the
    // same socket: when they are handled, the foreign ones were dropped.
    send_raw(names[0], payload);
    ASSERT_TRUE(box.wait_for(1));
    EXPECT_EQ(1u, box.received().size());
    EXPECT_TRUE(m_log.contains("ignoring a notification from user 65534"));
}

// Root (an installer stopping the user's programs) reaches every user's
// observers, wherever their folder is, and those observers take it.
TEST_F(distributed_center_test, roots_post_reaches_another_users_observers)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "observing as another user needs root";
    const fs::path run_user = m_root / "run" / "user" / std::to_string(other_user);
    for (bool runtime_folder : {false, true}) {
        SCOPED_TRACE(runtime_folder ? "in /run/user/<uid>" : "in /tmp");
        share_temp_folder();
        if (runtime_folder) {
            fs::create_directories(run_user);
            ASSERT_EQ(0, ::chown(run_user.c_str(), other_user, other_group));
            ASSERT_EQ(0, ::chmod(run_user.c_str(), 0700));
        }
        ::setenv("VYRO_NOTIFICATIONS_PEER", "com.vyro.quarvo.peer", 1);
        const std::string program = fs::read_symlink("/proc/self/exe").string();
        int pipe_ends[2];
        ASSERT_EQ(0, ::pipe2(pipe_ends, O_CLOEXEC));
        pid_t peer = ::fork();
        if (peer == 0) {
            if (::dup2(pipe_ends[1], 1) < 0 || ::setgroups(0, nullptr) != 0 ||
                ::setresgid(other_group, other_group, other_group) != 0 ||
                ::setresuid(other_user, other_user, other_user) != 0)
                ::_exit(126);
            const char* argv[] = {program.c_str(), "--gtest_filter=distributed_center_peer.run", nullptr};
            ::execv(argv[0], const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::unsetenv("VYRO_NOTIFICATIONS_PEER");
        ::close(pipe_ends[1]);
        ASSERT_GT(peer, 0);
        std::string report;
        EXPECT_TRUE(read_until(pipe_ends[0], "listening\n", report, 20s)) << report;
        ASSERT_TRUE(center().post("com.vyro.quarvo.peer", "com.vyro.quarvo.peer", user_info{{"cmd", "shutdown"}}));
        EXPECT_TRUE(read_until(pipe_ends[0], "received shutdown\n", report, 20s)) << report;
        // The rest, up to the peer's end (no NUL ever comes).
        read_until(pipe_ends[0], std::string(1, '\0'), report, 20s);
        ::close(pipe_ends[0]);
        int status = 0;
        ASSERT_EQ(peer, ::waitpid(peer, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
        if (runtime_folder)
            EXPECT_TRUE(fs::is_directory(run_user / "vyro-notifications"));
        else
            EXPECT_EQ(other_user, owner_of(m_root / "tmp" / ("vyro-notifications-" + std::to_string(other_user))));
        fs::remove_all(m_root / "run");
        fs::remove_all(m_root / "tmp");
    }
}

// Root posts into folders that their users control: a link planted among
// the sockets must not steer its datagram to another socket.
TEST_F(distributed_center_test, root_never_follows_a_link_among_a_users_sockets)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "a folder of another user needs root";
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;
    ASSERT_NE(0u, observe("n", "", [&](const notification& n) {
                  std::lock_guard<std::mutex> lock(mutex);
                  seen.push_back(n.info && n.info->count("i") ? n.info->at("i") : "");
                  changed.notify_all();
              }));
    auto names = sockets();
    ASSERT_EQ(1u, names.size());
    const fs::path theirs = m_root / "tmp" / ("vyro-notifications-" + std::to_string(other_user));
    fs::create_directories(theirs);
    ::chmod(theirs.c_str(), 0700);
    // Named like a socket observing "n", pointing at this process's own.
    const fs::path planted = theirs / (names[0].substr(0, names[0].find('-', 2) + 1) + "1-0000000000000000");
    fs::create_symlink(m_folder / names[0], planted);
    ASSERT_EQ(0, ::lchown(planted.c_str(), other_user, other_group));
    ASSERT_EQ(0, ::chown(theirs.c_str(), other_user, other_group));

    ASSERT_TRUE(center().post("n", "", user_info{{"i", "1"}}));
    ASSERT_TRUE(center().post("n", "", user_info{{"i", "2"}}));
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return std::count(seen.begin(), seen.end(), "2") >= 1; }));
    // A followed link would have delivered "1" twice, before the first "2".
    EXPECT_EQ((std::vector<std::string>{"1", "2"}), seen);
    EXPECT_TRUE(fs::is_symlink(planted));
}

// Another user's many observer sockets, each with a full queue that nobody
// reads, must not hold a post of root's: it returns within its bound (half
// a second of waiting; the check allows far more for a loaded machine, and
// far less than the half second per socket a blocking send would take), and
// root's own observer still gets the notification.
TEST_F(distributed_center_test, a_post_returns_within_its_bound_whatever_another_users_full_sockets)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "sockets of another user need root";
    inbox box;
    ASSERT_NE(0u, observe("n", "", box.handler()));
    const auto mine = sockets();
    ASSERT_EQ(1u, mine.size());
    const std::string prefix = mine[0].substr(0, mine[0].find('-', 2) + 1);
    const fs::path theirs = share_temp_folder() / ("vyro-notifications-" + std::to_string(other_user));
    fs::create_directories(theirs);
    ASSERT_EQ(0, ::chmod(theirs.c_str(), 0700));
    ASSERT_EQ(0, ::chown(theirs.c_str(), other_user, other_group));

    // The other user binds 80 sockets there and fills each queue, then waits
    // to be ended.
    constexpr int count = 80;
    // Named before the fork: the child of a threaded process allocates
    // nothing (another thread may have held the allocator's lock).
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i)
        paths.push_back((theirs / (prefix + std::to_string(1000 + i) + "-0000000000000000")).string());
    int pipe_ends[2];
    ASSERT_EQ(0, ::pipe2(pipe_ends, O_CLOEXEC));
    const pid_t peer = ::fork();
    ASSERT_GE(peer, 0);
    if (peer == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(other_group, other_group, other_group) != 0 ||
            ::setresuid(other_user, other_user, other_user) != 0)
            ::_exit(126);
        const int filler = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        for (int i = 0; i < count; ++i) {
            const int receiver = ::socket(AF_UNIX, SOCK_DGRAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string& path = paths[static_cast<std::size_t>(i)];
            if (receiver < 0 || path.size() >= sizeof(address.sun_path))
                ::_exit(125);
            path.copy(address.sun_path, path.size());
            if (::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
                ::_exit(124);
            while (::sendto(filler, "x", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address), sizeof(address)) ==
                   1) {
            }
            if (errno != EAGAIN)
                ::_exit(123);
        }
        [[maybe_unused]] const ssize_t n = ::write(pipe_ends[1], "ready\n", 6);
        for (;;)
            ::pause();
    }
    ::close(pipe_ends[1]);
    std::string report;
    const bool ready = read_until(pipe_ends[0], "ready\n", report, 60s);
    ::close(pipe_ends[0]);
    if (ready) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(center().post("n", "", user_info{{"i", "1"}}));
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_LT(took, 10s) << "a post waited " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                             << " ms";
        EXPECT_TRUE(box.wait_for(1));
        EXPECT_TRUE(m_log.contains("its queue stayed full"));
        EXPECT_TRUE(m_log.contains("the rest get nothing"));
    }
    ::kill(peer, SIGKILL);
    int status = 0;
    ::waitpid(peer, &status, 0);
    ASSERT_TRUE(ready) << "the other user's sockets were not set up: " << report;
}

TEST_F(distributed_center_test, many_threads_post_and_observe_at_once)
{
    inbox box;
    ASSERT_NE(0u, observe("busy", "", box.handler()));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                center().post("busy", "", std::nullopt);
                auto id = center().add_observer("churn", "", [](const notification&) {});
                center().remove_observer(id);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(box.wait_for(100));
}

// The other user's side of roots_post_reaches_another_users_observers:
// observes the name the environment gives and reports the first command.
TEST(distributed_center_peer, run)
{
    const char* name = std::getenv("VYRO_NOTIFICATIONS_PEER");
    if (name == nullptr)
        GTEST_SKIP() << "runs only as a peer of distributed_center_test";
    inbox box;
    auto& center = distributed_center::default_center();
    auto id = center.add_observer(name, name, box.handler());
    ASSERT_NE(0u, id);
    std::cout << "listening\n" << std::flush;
    ASSERT_TRUE(box.wait_for(1, 20s));
    auto got = box.received();
    std::cout << "received " << (got[0].info && got[0].info->count("cmd") ? got[0].info->at("cmd") : "?") << "\n"
              << std::flush;
    center.remove_observer(id);
}

}  // namespace
