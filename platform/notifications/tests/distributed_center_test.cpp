#include "vyro/notifications/distributed_center.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/filesystem.hpp>

#include "vyro/kit/logger.hpp"

namespace {

namespace fs = boost::filesystem;
using vyro::notifications::distributed_center;
using vyro::notifications::notification;
using vyro::notifications::user_info;
using namespace std::chrono_literals;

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
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = 5s)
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
        m_root = fs::temp_directory_path() / fs::unique_path("notifications-%%%%-%%%%");
        fs::create_directories(m_root);
        ::setenv("VYRO_FS_ROOT", m_root.c_str(), 1);
        m_folder = m_root / "tmp" / ("vyro-notifications-" + std::to_string(::getuid()));
        m_log = std::make_shared<vyro::kit::capture_sink>();
        vyro::kit::logger_manager::instance().add_sink(m_log);
    }
    void TearDown() override
    {
        for (auto id : m_ids)
            center().remove_observer(id);
        vyro::kit::logger_manager::instance().remove_sink(m_log);
        ::unsetenv("VYRO_FS_ROOT");
        fs::remove_all(m_root);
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
        ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address),
                             sizeof(address));
        ::close(fd);
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), n);
    }

    fs::path m_root;
    fs::path m_folder;
    std::shared_ptr<vyro::kit::capture_sink> m_log;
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

TEST_F(distributed_center_test, a_folder_that_is_a_link_or_of_another_user_is_refused)
{
    fs::create_directories(m_root / "tmp" / "elsewhere");
    fs::create_directory_symlink(m_root / "tmp" / "elsewhere", m_folder);
    inbox box;
    EXPECT_EQ(0u, observe("n", "", box.handler()));
    EXPECT_FALSE(center().post("n", "", std::nullopt));
    EXPECT_TRUE(fs::is_empty(m_root / "tmp" / "elsewhere"));

    if (::getuid() != 0)
        return;  // only root can give a folder away
    fs::remove(m_folder);
    fs::create_directories(m_folder);
    ASSERT_EQ(0, ::chown(m_folder.c_str(), 65534, 65534));
    EXPECT_EQ(0u, observe("n", "", box.handler()));
    EXPECT_FALSE(center().post("n", "", std::nullopt));
    EXPECT_TRUE(m_log->contains("is not a folder of user"));
}

TEST_F(distributed_center_test, removed_observers_receive_nothing)
{
    inbox kept, removed;
    observe("n", "", kept.handler());
    auto id = observe("n", "", removed.handler());
    center().remove_observer(id);
    center().remove_observer(id);       // twice is harmless
    center().remove_observer(999999);   // unknown too
    ASSERT_TRUE(center().post("n", "", std::nullopt));
    ASSERT_TRUE(kept.wait_for(1));
    EXPECT_TRUE(removed.received().empty());
}

TEST_F(distributed_center_test, remove_waits_for_a_running_handler)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool finished = false;
    auto id = observe("n", "", [&](const notification&) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            entered = true;
        }
        changed.notify_all();
        std::this_thread::sleep_for(200ms);
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
    });
    ASSERT_TRUE(center().post("n", "", std::nullopt));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return entered; }));
    }
    center().remove_observer(id);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(finished);
}

TEST_F(distributed_center_test, a_handler_may_remove_its_own_observer)
{
    inbox after;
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
    ASSERT_TRUE(center().post("n", "", std::nullopt));
    ASSERT_TRUE(center().post("n", "", std::nullopt));
    ASSERT_TRUE(after.wait_for(2));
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
    EXPECT_TRUE(m_log->contains("ignoring a malformed notification"));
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
    EXPECT_TRUE(m_log->contains("too large"));
}

TEST_F(distributed_center_test, another_users_datagram_is_ignored_with_a_log_line)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "sending as another user needs root";
    if (std::system("command -v setpriv >/dev/null && test -x /usr/bin/python3") != 0)
        GTEST_SKIP() << "setpriv or /usr/bin/python3 missing";
    inbox box;
    ASSERT_NE(0u, observe("n", "", box.handler()));
    auto names = sockets();
    ASSERT_EQ(1u, names.size());
    // Open the way for the other user, as a careless administrator might;
    // the credentials check must still hold.
    fs::path target = m_folder / names[0];
    for (fs::path p = m_folder; p != m_root.parent_path(); p = p.parent_path())
        ::chmod(p.c_str(), 0755);
    ::chmod(target.c_str(), 0777);
    const std::string payload = R"({"name": "n", "object": "", "info": {"cmd": "shutdown"}})";
    std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c \"import socket,sys; "
                          "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); "
                          "s.sendto(sys.argv[1].encode(), sys.argv[2])\" '" +
                          payload + "' '" + target.string() + "'";
    ASSERT_EQ(0, std::system(command.c_str()));
    // The same bytes from this user arrive; the foreign ones came first.
    send_raw(names[0], payload);
    ASSERT_TRUE(box.wait_for(1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(1u, box.received().size());
    EXPECT_TRUE(m_log->contains("ignoring a notification from user 65534"));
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

}  // namespace
