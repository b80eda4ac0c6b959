/*
 * Exercises simple_cache_manager on real files: content goes in under its SHA-256, comes back
 * through find, and leaves through remove or prune. The fixture gives a test its own scratch
 * folder and a clock read from m_now, so ages are made by moving that clock or an entry's
 * modification time instead of waiting. A replacement fsync records synced folders in a
 * program-wide set, which the durability test clears before it adds and reads afterwards. The
 * shared-folder and product tests build their own managers, since they depend on who owns the
 * folder and on the default constructor.
 */
#include "vyro/pipeline/cache_manager.hpp"
#include "vyro/paths/storage_folders.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "vyro/kit/logger.hpp"
#include "vyro/testing/log_capture.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/scratch.hpp"
#include "vyro/util/crypto.hpp"
#include "vyro/util/feature_decisions.hpp"

#include <dlfcn.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

// Every fsync of this program passes through here, so that a test can see
// which folders were synced.
namespace {
// Guards the set below, because fsync runs on whichever thread is writing.
std::mutex s_synced_mutex;
// Device and inode together identify a folder without its path, which a descriptor does not carry.
std::set<std::pair<dev_t, ino_t>> s_synced_folders;
}  // namespace

// C linkage gives this the symbol name the C library uses, so the program's own definition is
// found first. It only records and then forwards, so data is still synced.
extern "C" int fsync(int fd)
{
    using fsync_t = int (*)(int);
    // RTLD_NEXT finds the next definition after this one; calling fsync by name here would
    // recurse. The static makes the lookup happen once, even with several threads.
    static const auto real = reinterpret_cast<fsync_t>(::dlsym(RTLD_NEXT, "fsync"));
    struct stat st;
    // A failed fstat only skips the recording; the real call below still reports the bad
    // descriptor.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        std::lock_guard<std::mutex> lock(s_synced_mutex);
        // Repeated syncs of one folder collapse into one element, so a count is 0 or 1.
        s_synced_folders.insert({st.st_dev, st.st_ino});
    }
    // The lock has been released by now, so a slow sync does not hold up other threads.
    return real(fd);
}

namespace vyro::pipeline {
namespace {

namespace fs = boost::filesystem;

// The tests use the result both as the key and as the entry's file name in the cache folder.
std::string sha256_hex(const std::string& text) { return vyro::util::crypto::sha256(text); }

// Reads from the stream's current position to its end; an empty stream gives an empty string.
std::string read_all(std::istream& in)
{
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Paths are relative and taken at every depth, so a leftover temporary shows up wherever it lies.
// A missing folder makes the iterator throw.
std::vector<std::string> folder_listing(const fs::path& folder)
{
    std::vector<std::string> names;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
        names.push_back(fs::relative(it->path(), folder).string());
    }
    // Directory order is unspecified; sorting lets tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// A fixed start for the fixture's clock, so that entry times can be compared exactly.
constexpr std::time_t t0 = 1700000000;

class cache_manager_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Nothing here creates the folder. Tests list it even when every add was refused, so they
        // rely on the manager having made it.
        m_folder = m_root / "cache";
        m_cache = std::make_unique<simple_cache_manager>(m_folder, simple_cache_manager::default_max_age);
        // The clock reads m_now at each call, so assigning to m_now takes effect at once.
        m_cache->set_clock([this] { return m_now.load(); });
    }
    // m_log is declared last and would be destroyed first; resetting here ends the manager while
    // the log capture and m_now still exist.
    void TearDown() override { m_cache.reset(); }

    // Adds `content` under its digest; returns the key.
    std::string add(const std::string& content)
    {
        const std::string key = sha256_hex(content);
        std::istringstream in(content);
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failed add is
        // reported and the test carries on.
        EXPECT_TRUE(m_cache->add(key, in));
        return key;
    }

    const vyro::testing::scratch_folder m_scratch{"cache-test"};
    const fs::path m_root = m_scratch.path();
    fs::path m_folder;
    // Atomic because prune may read the clock on another thread.
    std::atomic<std::time_t> m_now{t0};
    std::unique_ptr<simple_cache_manager> m_cache;
    vyro::testing::log_capture m_log{vyro::testing::log_capture::keep_level};
};

TEST_F(cache_manager_test, added_entry_is_found_with_its_content)
{
    const std::string content(300000, 'q');
    const auto key = add(content);
    EXPECT_EQ(folder_listing(m_folder), std::vector<std::string>{key});  // no temporary left
    // The time comes from the manager's clock, not from the file system's present time.
    EXPECT_EQ(fs::last_write_time(m_folder / key), t0);

    auto stream = m_cache->find(key);
    ASSERT_TRUE(stream);
    EXPECT_EQ(read_all(*stream), content);
}

TEST_F(cache_manager_test, add_copies_from_the_stream_position)
{
    const std::string content = "the capsule";
    std::istringstream in("header:" + content);
    // "header:" is 7 characters long, so reading starts at "the capsule". Rewinding the stream
    // would hash the header too and refuse the entry.
    in.seekg(7);
    EXPECT_TRUE(m_cache->add(sha256_hex(content), in));
    auto stream = m_cache->find(sha256_hex(content));
    ASSERT_TRUE(stream);
    EXPECT_EQ(read_all(*stream), content);
}

TEST_F(cache_manager_test, existing_entry_is_not_overwritten)
{
    const auto key = add("first");
    // Moved back 100 seconds, so that a rewrite or a renewal would show as t0.
    fs::last_write_time(m_folder / key, t0 - 100);
    // The same content again, so that the refusal can only come from the existing entry and not
    // from a digest mismatch.
    std::istringstream other("first");
    EXPECT_FALSE(m_cache->add(key, other));
    EXPECT_EQ(fs::last_write_time(m_folder / key), t0 - 100);
    EXPECT_TRUE(m_log.contains("already exists, not overwriting"));
}

TEST_F(cache_manager_test, content_that_does_not_match_its_key_is_refused)
{
    const std::string key = sha256_hex("expected");
    std::istringstream in("something else");
    EXPECT_FALSE(m_cache->add(key, in));
    // The listing also proves that no partly written temporary stays behind.
    EXPECT_TRUE(folder_listing(m_folder).empty());
    EXPECT_FALSE(m_cache->find(key));
}

TEST_F(cache_manager_test, failing_stream_leaves_nothing_behind)
{
    const std::string content = "abc";
    std::istringstream in(content);
    // The text does match its key; only the stream's state can cause the refusal.
    in.setstate(std::ios::badbit);
    EXPECT_FALSE(m_cache->add(sha256_hex(content), in));
    EXPECT_TRUE(folder_listing(m_folder).empty());
}

TEST_F(cache_manager_test, keys_other_than_digests_are_refused)
{
    fs::create_directories(m_root / "outside");
    // A real file at the place "../victim" points to, so that following that key would do visible
    // harm.
    std::ofstream((m_root / "victim").c_str()) << "keep me";
    const std::string digest = sha256_hex("x");
    // The near misses have 63 and 65 characters, or the right 64 with one "g", one slash (31 + 1 +
    // 32) or only dots. Length alone therefore cannot decide.
    const std::string keys[] = {
        "",
        ".",
        "..",
        "../victim",
        "/etc/passwd",
        digest.substr(0, 63),
        digest + "0",
        digest.substr(0, 63) + "g",
        digest.substr(0, 31) + "/" + digest.substr(32),
        std::string(64, '.'),
    };
    for (const auto& key : keys) {
        SCOPED_TRACE("key '" + key + "'");
        std::istringstream in("x");
        EXPECT_FALSE(m_cache->add(key, in));
        EXPECT_FALSE(m_cache->find(key));
        // False here, although removing a well-formed key that has no entry returns true.
        EXPECT_FALSE(m_cache->remove(key));
        EXPECT_FALSE(simple_cache_manager::is_valid_key(key));
    }
    EXPECT_TRUE(fs::exists(m_root / "victim"));
    EXPECT_TRUE(fs::exists(m_root / "outside"));
    EXPECT_TRUE(folder_listing(m_folder).empty());
}

TEST_F(cache_manager_test, upper_case_digest_is_a_key)
{
    std::string key = sha256_hex("depot");
    for (auto& c : key)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::istringstream in("depot");
    // The content's digest has to match the key whatever the case of its letters.
    EXPECT_TRUE(m_cache->add(key, in));
    auto stream = m_cache->find(key);
    ASSERT_TRUE(stream);
    EXPECT_EQ(read_all(*stream), "depot");
}

TEST_F(cache_manager_test, find_renews_the_entry_time)
{
    const auto key = add("depot");
    fs::last_write_time(m_folder / key, t0 - 5000);
    // Three different times are in play: t0 from the add, t0 - 5000 set by hand and t0 + 10 now.
    // Only a renewal by find gives the last.
    m_now = t0 + 10;
    EXPECT_TRUE(m_cache->find(key));
    EXPECT_EQ(fs::last_write_time(m_folder / key), t0 + 10);
}

TEST_F(cache_manager_test, corrupt_entry_is_detected_and_dropped)
{
    const auto key = add("original capsule");
    // Same 16-byte length, only the last letter differs, so a size check would miss it and the
    // content must be hashed again. The temporary stream closes at the end of the statement,
    // before find reads the file.
    std::ofstream((m_folder / key).c_str(), std::ios::binary | std::ios::trunc) << "original capsulE";
    EXPECT_FALSE(m_cache->find(key));
    EXPECT_FALSE(fs::exists(m_folder / key));
    EXPECT_TRUE(m_log.contains("is corrupt"));
    // The key is free again for a good copy.
    std::istringstream in("original capsule");
    EXPECT_TRUE(m_cache->add(key, in));
}

TEST_F(cache_manager_test, missing_entry_is_not_found_and_counts_as_removed)
{
    const std::string key = sha256_hex("never added");
    EXPECT_FALSE(m_cache->find(key));
    EXPECT_TRUE(m_log.contains("doesn't exist in local cache"));
    // remove answers whether the entry is gone afterwards, so an absent one is a success.
    EXPECT_TRUE(m_cache->remove(key));
    const auto added = add("added");
    EXPECT_TRUE(m_cache->remove(added));
    EXPECT_FALSE(fs::exists(m_folder / added));
}

TEST_F(cache_manager_test, folder_under_a_key_is_neither_found_nor_removed_recursively)
{
    const std::string key = sha256_hex("folder");
    // The folder is not empty, so only a recursive delete could remove it.
    fs::create_directories(m_folder / key / "inner");
    std::ofstream((m_folder / key / "inner" / "file").c_str()) << "data";
    EXPECT_FALSE(m_cache->find(key));
    EXPECT_FALSE(m_cache->remove(key));
    EXPECT_TRUE(fs::exists(m_folder / key / "inner" / "file"));
    // This content matches the key; the add fails because the name is taken by a folder.
    std::istringstream in("folder");
    EXPECT_FALSE(m_cache->add(key, in));
}

TEST_F(cache_manager_test, prune_removes_entries_older_than_the_maximum_age)
{
    const auto max_age = simple_cache_manager::default_max_age;
    const auto at_limit = add("at the limit");
    const auto past_limit = add("one second past");
    const auto fresh = add("fresh");
    // An old file one level down shows that prune descends into subfolders, while the emptied
    // "sub" itself stays.
    fs::create_directories(m_folder / "sub");
    std::ofstream((m_folder / "sub" / "old").c_str()) << "old";
    // An age equal to the maximum is kept; one second more is removed.
    fs::last_write_time(m_folder / at_limit, t0 - max_age);
    fs::last_write_time(m_folder / past_limit, t0 - max_age - 1);
    fs::last_write_time(m_folder / "sub" / "old", t0 - max_age - 100);

    EXPECT_TRUE(m_cache->prune());
    // Which digest sorts first is not fixed by the test's intent, hence min and max. "sub" comes
    // last because hex digits sort before "s".
    EXPECT_EQ(folder_listing(m_folder),
              (std::vector<std::string>{std::min(at_limit, fresh), std::max(at_limit, fresh), "sub"}));
}

TEST_F(cache_manager_test, entry_found_before_pruning_survives_it)
{
    const auto key = add("used");
    // Without the renewal by find, this entry would be 10 seconds past the limit and pruned.
    fs::last_write_time(m_folder / key, t0 - simple_cache_manager::default_max_age - 10);
    EXPECT_TRUE(m_cache->find(key));  // the stream is gone at once
    EXPECT_TRUE(m_cache->prune());
    EXPECT_TRUE(fs::exists(m_folder / key));
}

TEST_F(cache_manager_test, prune_waits_for_streams_in_use)
{
    const auto key = add("in use");
    fs::last_write_time(m_folder / key, t0 - simple_cache_manager::default_max_age - 10);
    auto stream = m_cache->find(key);
    ASSERT_TRUE(stream);
    // find renewed the entry to t0, so the clock must move past the maximum age before the entry
    // is due again.
    m_now = t0 + simple_cache_manager::default_max_age + 10;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_cache->prune());
    // prune waits a limited time for open streams before it gives up; a steady clock keeps time
    // adjustments out of the measurement.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
    EXPECT_TRUE(fs::exists(m_folder / key));
    EXPECT_TRUE(m_log.contains("still in use, cannot prune"));

    stream.reset();
    // The same call succeeds once the stream is closed, so the stream alone was in the way.
    EXPECT_TRUE(m_cache->prune());
    EXPECT_FALSE(fs::exists(m_folder / key));
}

TEST_F(cache_manager_test, stream_closed_while_prune_waits_lets_it_run)
{
    const auto key = add("closing");
    auto stream = m_cache->find(key);
    std::thread closer([&stream] {
        // 20 ms is far below the 450 ms that prune is shown to wait above. If the stream closes
        // before prune starts, the test passes as well.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stream.reset();
    });
    EXPECT_TRUE(m_cache->prune());
    closer.join();
}

TEST_F(cache_manager_test, prune_waits_for_every_stream_not_just_the_first)
{
    const auto key = add("two readers");
    auto first = m_cache->find(key);
    auto second = m_cache->find(key);
    ASSERT_TRUE(first && second);
    // A plain bool is enough, as it is read only after the join.
    bool pruned = false;
    std::thread pruner([&] { pruned = m_cache->prune(); });
    // The first release ends one wait; prune must wait on for the second.
    first.reset();
    // Gives the pruner a chance to run between the two releases; the expected result is the same
    // in whatever order the threads run.
    std::this_thread::yield();
    second.reset();
    pruner.join();
    EXPECT_TRUE(pruned);
    EXPECT_FALSE(m_log.contains("still in use, cannot prune"));
}

TEST_F(cache_manager_test, an_added_entry_is_durable_in_its_folder)
{
    {
        // The lock is held in its own block because the add below calls fsync, which takes the
        // same non-recursive mutex and would deadlock.
        std::lock_guard<std::mutex> lock(s_synced_mutex);
        s_synced_folders.clear();
    }
    add("durable");
    struct stat st;
    ASSERT_EQ(0, ::stat(m_folder.c_str(), &st));
    std::lock_guard<std::mutex> lock(s_synced_mutex);
    EXPECT_EQ(1u, s_synced_folders.count({st.st_dev, st.st_ino})) << "the rename into the folder was not synced";
}

// Another local user makes the cache folder first, in a shared folder, with
// links at keys and below it: the cache never uses their folder (root puts it
// aside and makes its own), so no operation reaches what the links point to.
TEST(cache_manager_shared, a_folder_planted_by_another_user_is_never_used)
{
    // A non-empty text is the reason why acting as a second user is impossible here, and the test
    // is skipped with it.
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    vyro::testing::scratch_folder scratch;
    const fs::path shared = scratch.shared("shared");
    const fs::path outside = scratch.path() / "outside";
    fs::create_directories(outside);
    const std::string content = "victim content";
    const std::string key = sha256_hex(content);
    // The target's content matches the key, so a find that followed the link would succeed and be
    // noticed.
    std::ofstream((outside / key).c_str()) << content;
    ::chmod((outside / key).c_str(), 0600);
    // The old time makes a renewal visible and makes the file a candidate for a prune that
    // followed the links.
    const auto old_time = fs::last_write_time(outside / key) - 100000000;
    fs::last_write_time(outside / key, old_time);
    const std::string other = sha256_hex("other");
    // One link for each way out: the key's leads to a real file, "sub" to a whole folder, and the
    // other key's to a file not yet there, which an add through the link would create.
    ASSERT_TRUE(vyro::testing::as_other_user()
                    .mkdir(shared / "cache", 0777)
                    .symlink(outside / key, shared / "cache" / key)
                    .symlink(outside, shared / "cache" / "sub")
                    .symlink(outside / "new", shared / "cache" / other)
                    .run());
    simple_cache_manager cache(shared / "cache", simple_cache_manager::default_max_age);
    // Theirs is aside, as they left it; the cache folder is root's own.
    std::size_t aside = 0;
    for (fs::directory_iterator it(shared), end; it != end; ++it)
        if (it->path().filename().string().rfind(".cache.untrusted-", 0) == 0) {
            ++aside;
            EXPECT_TRUE(fs::is_symlink(it->path() / key));
        }
    EXPECT_EQ(1u, aside);
    struct stat st {};
    // lstat, so that a link standing in for the folder would be seen as a link.
    ASSERT_EQ(0, ::lstat((shared / "cache").c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_FALSE(cache.find(key));
    EXPECT_FALSE(cache.open_entry(key));
    std::istringstream in("other");
    EXPECT_TRUE(cache.add(other, in));
    // True because the new folder has no such entry, not because anything was deleted.
    EXPECT_TRUE(cache.remove(key));
    EXPECT_TRUE(cache.prune());
    EXPECT_EQ(content, [&] {
        std::ifstream in_file((outside / key).c_str());
        return read_all(in_file);
    }());
    EXPECT_FALSE(fs::exists(outside / "new"));
    EXPECT_TRUE(fs::exists(outside / key));
    EXPECT_EQ(old_time, fs::last_write_time(outside / key));
}

// A capsule checked elsewhere joins the cache by rename, never by a copy;
// an entry that exists stays, and the file offered is removed.
TEST_F(cache_manager_test, adopt_takes_a_checked_file_by_rename)
{
    const std::string content = "checked capsule";
    const std::string key = sha256_hex(content);
    // A sibling of the cache folder under the same scratch root, since a rename cannot cross file
    // systems.
    const fs::path elsewhere = m_folder.parent_path() / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream((elsewhere / "capsule").c_str()) << content;
    struct stat before {};
    ASSERT_EQ(0, ::stat((elsewhere / "capsule").c_str(), &before));
    std::error_code ec;
    const auto folder = vyro::kit::directory::open(elsewhere.string(), ec);
    ASSERT_TRUE(m_cache->adopt(key, folder, "capsule"));
    struct stat after {};
    ASSERT_EQ(0, ::stat((m_folder / key).c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);  // the same file, not a copy
    EXPECT_FALSE(fs::exists(elsewhere / "capsule"));
    auto fd = m_cache->open_entry(key);
    ASSERT_TRUE(fd);
    // Zero-filled and longer than the 15 bytes read, so the text stays terminated.
    char text[64] = {};
    EXPECT_EQ(static_cast<ssize_t>(content.size()), ::read(fd.get(), text, sizeof text));
    EXPECT_EQ(content, std::string(text));

    std::ofstream((elsewhere / "again").c_str()) << content;
    // Adopting a duplicate succeeds: the cache has the content, and the offered file is removed.
    EXPECT_TRUE(m_cache->adopt(key, folder, "again"));
    EXPECT_FALSE(fs::exists(elsewhere / "again"));
    EXPECT_EQ(after.st_ino, [&] {
        struct stat now {};
        ::stat((m_folder / key).c_str(), &now);
        return now.st_ino;
    }());
    EXPECT_FALSE(m_cache->adopt("not a key", folder, "again"));
}

TEST_F(cache_manager_test, prune_of_a_missing_folder_fails)
{
    // The constructor made the folder; prune does not make it again but reports the failure.
    fs::remove_all(m_folder);
    EXPECT_FALSE(m_cache->prune());
    EXPECT_TRUE(m_log.contains("Failed to prune local cache files"));
}

class cache_manager_product : public ::testing::Test {
protected:
    // The feature singleton has to exist before a test builds a manager with the default
    // constructor.
    void SetUp() override { features::create_singleton(); }
    void TearDown() override { features::destroy_singleton(); }

    using features = vyro::util::feature_flags::features;
    const vyro::testing::scratch_root m_scratch_root{"cache-root"};
    const fs::path m_root = m_scratch_root.root();
};

TEST_F(cache_manager_product, lives_in_the_updater_storage_folder_and_keeps_entries_a_week)
{
    simple_cache_manager cache;
    // The storage folder this run works in: root's own here, the scratch root having no "Users".
    EXPECT_EQ(cache.cache_folder(), vyro::paths::storage_folder_path() / "cache");
    EXPECT_TRUE(fs::is_directory(cache.cache_folder()));
    // One week: 7 * 24 * 3600 seconds.
    EXPECT_EQ(cache.max_age(), 604800);
}

TEST_F(cache_manager_product, feature_flag_shortens_the_age_to_an_hour)
{
    // Set before the manager is constructed, so that its maximum age comes out as 3600.
    features::instance()->add_feature_definition(vyro::util::feature_flag_names::s_one_hour_cache_enabled, true);
    simple_cache_manager cache;
    EXPECT_EQ(cache.max_age(), 3600);
    const std::string content = "hour";
    std::istringstream in(content);
    ASSERT_TRUE(cache.add(sha256_hex(content), in));
    // One second past the limit, because an entry exactly at its maximum age is kept.
    cache.set_clock([] { return std::time(nullptr) + 3601; });
    EXPECT_TRUE(cache.prune());
    EXPECT_FALSE(fs::exists(cache.cache_folder() / sha256_hex(content)));
}

}  // namespace
}  // namespace vyro::pipeline
