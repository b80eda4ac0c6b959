// A settings write on a full volume: the write fails, the low-disk-space flag
// goes up, and the store stays usable (the report must not wait for the
// store's lock, which the failing write holds).
//
// The volume is a 64 KiB tmpfs mounted over the user's storage folder. The
// test runs itself again inside a private user and mount namespace
// (`unshare -Urm`), so nothing is mounted on the machine; where namespaces are
// not allowed the test is skipped.

#include "vyro/settings/settings.hpp"

#include "vyro/testing/eventually.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"
#include "vyro/configuration/application.hpp"
#include "vyro/paths/paths.hpp"
#include "vyro/protocol/settings.pb.h"

#include <boost/filesystem/fstream.hpp>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

extern char** environ;

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

constexpr char inner_variable[] = "VYRO_SETTINGS_FULL_DISK_INNER";

// Runs argv; the exit status, or -1 when it did not exit normally.
void fill_volume(const fs::path& folder)
{
    std::ofstream filler((folder / "filler").string(), std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
}

void inner_run()
{
    vyro::testing::user_scratch_root root;
    const fs::path storage = root.user_storage();
    fs::create_directories(storage);
    ASSERT_EQ(::mount("tmpfs", storage.c_str(), "tmpfs", 0, "size=64k"), 0) << "cannot mount a tmpfs";
    struct unmount_at_end {
        fs::path folder;
        ~unmount_at_end() { ::umount(folder.c_str()); }
    } unmount{storage};

    namespace application = vyro::configuration::application;
    vyro::settings::create_singleton(static_cast<std::istringstream*>(nullptr),
                                     static_cast<std::ostringstream*>(nullptr), 20ms);
    auto& store = *vyro::settings::instance();

    std::mutex mutex;
    std::condition_variable changed;
    int failures = 0;
    store.set_on_error_handler([&](const vyro::protocol::settings::Error&) {
        std::lock_guard<std::mutex> lock(mutex);
        ++failures;
        changed.notify_all();
    });

    store.set_value("before", "fits");
    ASSERT_TRUE(vyro::testing::eventually([&] { return fs::exists(storage / "settings.json"); }));
    EXPECT_FALSE(application::low_disk_space_warning());

    fill_volume(storage);
    store.set_value("k", std::string(8192, 'v'));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return failures > 0; }));
    }
    EXPECT_TRUE(application::low_disk_space_warning());
    EXPECT_TRUE(store.get_low_disk_space_warning());

    // Every operation still gets the lock.
    store.set_value("after", "still works");
    EXPECT_EQ(store.string_value("after", ""), "still works");
    EXPECT_TRUE(application::autolaunch());

    // With room again the next write succeeds; the flag stays up until cleared.
    fs::remove(storage / "filler");
    store.set_value("k", "small");
    vyro::settings::destroy_singleton();  // writes the pending change
    const auto saved = nlohmann::json::parse(fs::ifstream(storage / "settings.json"));
    EXPECT_EQ(saved["k"], "small");
    EXPECT_EQ(saved["after"], "still works");
    EXPECT_EQ(saved["before"], "fits");
}

TEST(full_disk, a_failed_write_raises_the_low_disk_flag_without_deadlock)
{
    if (std::getenv(inner_variable) != nullptr) {
        inner_run();
        return;
    }
    if (vyro::testing::run_program({"unshare", "-Urm", "true"}) != 0)
        GTEST_SKIP() << "user and mount namespaces are not available here";

    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const vyro::testing::scoped_environment inner(inner_variable, "1");
    // The inner run's report goes to this test's output.
    const int status = vyro::testing::run_program(
        {"timeout", "60", "unshare", "-Urm", self,
         "--gtest_filter=full_disk.a_failed_write_raises_the_low_disk_flag_without_deadlock"},
        {});
    // 124: the time-out ended it, which is what a deadlock looks like.
    EXPECT_EQ(status, 0) << "the inner run failed or hung (124 is the time-out)";
}

}  // namespace
