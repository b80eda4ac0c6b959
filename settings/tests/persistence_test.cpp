// Loading "settings.json" with its backup, the delayed write, and what a
// failed write reports.

#include "settings_impl.hpp"

#include "vyro/testing/eventually.hpp"
#include "vyro/testing/scratch.hpp"
#include "vyro/paths/paths.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/settings/settings.hpp"

#include <boost/filesystem/fstream.hpp>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include "vyro/testing/files.hpp"
#include "vyro/testing/log_capture.hpp"

namespace {

using vyro::testing::read_file;
using vyro::testing::write_file;

namespace fs = boost::filesystem;
using vyro::protocol::settings::Error;
using store_t = vyro::settings::impl;
using namespace std::chrono_literals;

// Runs the store against files in a scratch user directory and against streams, then compares what
// it loaded, wrote, logged or reported. Tests about saved content build the store in an inner
// scope and read the result after it, because destruction writes a pending change. Writes made
// while the store still lives come from the timer's thread, so those tests poll with a time limit,
// take the store's lock or wait in error_catcher. Failed writes are provoked by
// one_byte_file_limit, which must be set up after the files a test plants and must outlive the
// store.
class persistence : public ::testing::Test {
protected:
    fs::path settings_file() const { return m_root.user_storage() / "settings.json"; }
    fs::path backup_file() const { return m_root.user_storage() / "settings.backup"; }

    // Counts entries that match in level, subsystem and text. An empty text is found in any
    // message, so errors_logged("") counts every error of the settings subsystem.
    std::size_t errors_logged(const std::string& text) const
    {
        std::size_t count = 0;
        for (const auto& entry : m_log.entries())
            if (entry.level == vyro::kit::log_error && entry.subsystem == "settings" &&
                entry.message.find(text) != std::string::npos)
                ++count;
        return count;
    }

    vyro::testing::user_scratch_root m_root;
    vyro::testing::log_capture m_log{vyro::testing::log_capture::keep_level};
};

// Short enough for the timer to fire in the middle of a test, so checks on the final content must
// hold whether the timer or the destructor did the writing.
constexpr auto short_delay = 10ms;

TEST_F(persistence, without_any_file_the_store_starts_empty_and_its_first_write_makes_no_backup)
{
    {
        store_t store(nullptr, nullptr, short_delay);
        EXPECT_TRUE(store.json_value("k").is_null());
        EXPECT_FALSE(store.get_loaded_from_backup());
        // The counts are exact: with neither file present, loading logs the read error twice but
        // the parse error once.
        EXPECT_EQ(errors_logged("Critical error while reading the settings file from disk"), 2u);
        EXPECT_EQ(errors_logged("Critical error while parsing the settings file from disk"), 1u);
        store.set_value("k", "v");
    }
    // Compared as raw text, which pins the two-space indent and the absence of a final newline.
    EXPECT_EQ(read_file(settings_file()), "{\n  \"k\": \"v\"\n}");
    EXPECT_FALSE(fs::exists(backup_file()));
    // Ties the fixture's path to the one the library computes; if they differed, the checks for
    // missing files would look in the wrong place.
    EXPECT_EQ(vyro::paths::settings_file(), settings_file());
}

TEST_F(persistence, the_document_is_printed_sorted_indented_and_in_utf8)
{
    {
        store_t store(nullptr, nullptr, short_delay);
        // The keys are set out of order, b before a, so the sorted output can't come from
        // insertion order.
        store.set_value("b", std::uint64_t{1});
        store.set_value("a", "Dr\xc3\xa4venco");
        store.set_value("c", vyro::settings::string_list_t{"x"});
        store.set_value("d", true);
    }
    EXPECT_EQ(read_file(settings_file()),
              "{\n  \"a\": \"Dr\xc3\xa4venco\",\n  \"b\": 1,\n  \"c\": [\n    \"x\"\n  ],\n  \"d\": true\n}");
}

// An object holding arrays nested `depth` levels in all.
std::string nested_document(std::size_t depth)
{
    // The object itself is the first level, so depth 128 gives 127 nested arrays. The depth must
    // be at least 1, since 0 - 1 wraps around in std::size_t. "n" follows the arrays, so reading 5
    // shows that parsing got past them.
    return "{\"deep\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + ", \"n\": 5}";
}

TEST_F(persistence, a_corrupt_file_falls_back_to_its_backup)
{
    const std::string backup = R"({"brand": "Tessorin", "n": 3})";
    std::string too_many = "{\"many\": [0";
    // Adds 1,048,576 elements to the first 0, which makes 1,048,577 in one array: well-formed JSON
    // that the store is still expected to refuse.
    for (int i = 0; i < (1 << 20); ++i)
        too_many += ",0";
    too_many += "]}";
    // Besides broken syntax and an empty file, this covers valid JSON whose top level is not an
    // object, a byte that is not UTF-8, and documents that are too deep or too long.
    const std::string corrupts[] = {"{ \"brand\": ",         "",      "[1, 2]", "\"text\"", "{\"a\": \"\xff\"}",
                                    nested_document(100000), too_many};
    for (const std::string& corrupt : corrupts) {
        // The trace is cut to 40 characters because the last two documents run to about 200 KB and
        // 2 MB.
        SCOPED_TRACE(corrupt.substr(0, 40));
        // Both files are planted again in each round, since the round before left a good settings
        // file behind.
        write_file(settings_file(), corrupt);
        write_file(backup_file(), backup);
        {
            store_t store(nullptr, nullptr, short_delay);
            EXPECT_TRUE(store.get_loaded_from_backup());
            EXPECT_EQ(store.string_value("brand", ""), "Tessorin");
            EXPECT_EQ(store.int_value("n", 0), 3u);
            // The bad file is gone; the backup stays as it was.
            EXPECT_FALSE(fs::exists(settings_file()));
            store.set_value("brand", "Dravenco");
        }
        // "n" was not set here, so its presence shows that the write saves the whole document
        // recovered from the backup, not just the change.
        EXPECT_EQ(nlohmann::json::parse(read_file(settings_file())),
                  nlohmann::json::parse(R"({"brand": "Dravenco", "n": 3})"));
        // With the bad file gone, the write had no settings file to move over the backup, so the
        // good copy keeps its exact bytes.
        EXPECT_EQ(read_file(backup_file()), backup);
    }
}

TEST_F(persistence, an_over_deep_document_is_corrupt_and_one_at_the_limit_is_kept)
{
    for (std::size_t depth : {128u, 129u}) {
        SCOPED_TRACE(depth);
        // In the round with depth 128 the write turns the planted file into the backup. Left in
        // place, it would be loaded in the round with 129 and hide the empty start.
        fs::remove(backup_file());
        write_file(settings_file(), nested_document(depth));
        {
            store_t store(nullptr, nullptr, short_delay);
            EXPECT_FALSE(store.get_loaded_from_backup());
            EXPECT_EQ(store.int_value("n", 0), depth == 128 ? 5u : 0u);
            store.set_value("k", "v");
        }
        const auto saved = nlohmann::json::parse(read_file(settings_file()));
        EXPECT_EQ(saved["k"], "v");
        // At 129 the store started empty, so only "k" is saved; at 128 the nested arrays are
        // written back with it.
        EXPECT_EQ(saved.contains("deep"), depth == 128);
    }
}

TEST_F(persistence, with_both_files_corrupt_the_store_starts_empty)
{
    write_file(settings_file(), "{");
    write_file(backup_file(), "}");
    store_t store(nullptr, nullptr, short_delay);
    EXPECT_FALSE(store.get_loaded_from_backup());
    EXPECT_TRUE(store.json_value("brand").is_null());
    // A corrupt settings file is removed when the backup takes over; here the backup is unusable
    // too, and the file stays.
    EXPECT_TRUE(fs::exists(settings_file()));
}

TEST_F(persistence, a_null_document_is_loaded_and_written_back_as_null)
{
    // A bare null is not an object either, yet unlike the array and the string among the corrupt
    // cases it counts as a loaded document.
    write_file(settings_file(), "null");
    {
        store_t store(nullptr, nullptr, short_delay);
        EXPECT_FALSE(store.get_loaded_from_backup());
        store.clear();
    }
    EXPECT_EQ(read_file(settings_file()), "null");
}

TEST_F(persistence, the_second_write_turns_the_first_file_into_the_backup)
{
    store_t store(nullptr, nullptr, short_delay);
    // The file is replaced by a rename: whenever it exists it is complete.
    auto wait_for_saved = [&](const std::string& value) {
        // The existence check comes first because there is no file before the first write.
        return vyro::testing::eventually([&] {
            return fs::exists(settings_file()) && nlohmann::json::parse(read_file(settings_file()))["k"] == value;
        });
    };
    store.set_value("k", "first");
    // Waiting here keeps the two changes in separate writes. Merged into one, they would leave no
    // first file to become the backup.
    ASSERT_TRUE(wait_for_saved("first"));
    const std::string first = read_file(settings_file());
    EXPECT_FALSE(fs::exists(backup_file()));
    store.set_value("k", "second");
    ASSERT_TRUE(wait_for_saved("second"));
    EXPECT_EQ(read_file(backup_file()), first);
}

TEST_F(persistence, an_empty_custom_input_stream_is_an_empty_object_and_the_file_is_not_read)
{
    write_file(settings_file(), R"({"k": "from file"})");
    std::istringstream input;
    std::ostringstream output;
    store_t store(&input, &output, short_delay);
    EXPECT_TRUE(store.json_value("k").is_null());
    // An empty stream is not an error, whereas an empty settings file is treated as corrupt.
    EXPECT_EQ(errors_logged(""), 0u);
}

TEST_F(persistence, a_custom_input_stream_is_read_whole_and_bad_text_falls_back_to_the_file)
{
    write_file(settings_file(), R"({"k": "from file"})");
    {
        std::istringstream input(R"({"k": "from stream"})");
        std::string skipped;
        // The extraction takes {"k": and stops at the space. Reading on from there would yield
        // "from stream"} and fail to parse, so the test would see the file's value instead.
        input >> skipped;  // already read in part: the whole buffer counts
        store_t store(&input, nullptr, short_delay);
        EXPECT_EQ(store.string_value("k", ""), "from stream");
    }
    // The first text is not JSON; the second is, but its top level is an array. Both must lead to
    // the file.
    for (const char* bad : {"{ not json", "[]"}) {
        SCOPED_TRACE(bad);
        std::istringstream input(bad);
        store_t store(&input, nullptr, short_delay);
        EXPECT_EQ(store.string_value("k", ""), "from file");
    }
}

TEST_F(persistence, a_custom_output_stream_collects_one_document_per_write_and_no_file_is_touched)
{
    std::istringstream input;
    std::ostringstream output;
    {
        store_t store(&input, &output, short_delay);
        store.set_value("k", "a");
        store.start_flush();
        // The guard is taken anew in each pass, which lets the timer's write in between two
        // passes. One guard around the whole loop would keep the write out and the loop would not
        // end.
        while (true) {
            // Reading the stream races with the timer's write: read under the
            // store's own lock, which the write holds.
            vyro::util::reader_lock_guard guard(store);
            if (!output.str().empty())
                break;
        }
        store.set_value("k", "b");
    }
    std::istringstream written(output.str());
    std::vector<nlohmann::json> documents;
    nlohmann::json document;
    // Skipping whitespace first makes the stream reach its end after the last document. Without
    // it, a trailing newline would send the loop into parsing nothing, which throws.
    while (written >> std::ws, !written.eof()) {
        written >> document;
        documents.push_back(document);
    }
    ASSERT_EQ(documents.size(), 2u);
    EXPECT_EQ(documents[0]["k"], "a");
    EXPECT_EQ(documents[1]["k"], "b");
    EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(persistence, three_changes_within_the_delay_make_one_write)
{
    // No delay is passed, so this store runs with the default one, which the check below expects
    // to be at least a second.
    vyro::settings::create_singleton(static_cast<std::istringstream*>(nullptr),
                                     static_cast<std::ostringstream*>(nullptr));
    auto& store = *vyro::settings::instance();
    // Taken before the first change, so the measured time can't come out shorter than the delay. A
    // slow machine only makes it longer, hence a lower bound alone.
    const auto start = std::chrono::steady_clock::now();
    store.set_value("a", std::uint64_t{1});
    store.set_value("b", std::uint64_t{2});
    store.set_value("c", std::uint64_t{3});
    EXPECT_FALSE(fs::exists(settings_file())) << "written before the delay";

    // Seen within a millisecond of the write: a write before the delay would
    // show as too early a time here.
    ASSERT_TRUE(vyro::testing::eventually([&] { return fs::exists(settings_file()); }));
    const auto written_after = std::chrono::steady_clock::now() - start;
    EXPECT_GE(written_after, 1000ms);
    // One write: a second one would have moved the first file to the backup,
    // at the latest when the store goes (it writes what is pending).
    EXPECT_FALSE(fs::exists(backup_file()));
    EXPECT_EQ(nlohmann::json::parse(read_file(settings_file())), nlohmann::json::parse(R"({"a":1,"b":2,"c":3})"));
    vyro::settings::destroy_singleton();
    EXPECT_FALSE(fs::exists(backup_file()));
}

TEST_F(persistence, destruction_writes_a_pending_change_and_waits_for_the_armed_timer)
{
    auto store = std::make_unique<store_t>(nullptr, nullptr, 300ms);
    const auto start = std::chrono::steady_clock::now();
    store->set_value("k", "v");
    store.reset();
    // The 50 ms below the delay of 300 ms are tolerance. The change itself is written at once; the
    // time goes into waiting for the timer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_EQ(nlohmann::json::parse(read_file(settings_file()))["k"], "v");
    // The timer still fires after the destructor's write but finds nothing pending; a second write
    // would have made a backup.
    EXPECT_FALSE(fs::exists(backup_file()));
}

TEST_F(persistence, an_equal_setting_arms_no_write)
{
    write_file(settings_file(), R"({"k": "v"})");
    const auto before = fs::last_write_time(settings_file());
    {
        store_t store(nullptr, nullptr, short_delay);
        store.set_value("k", "v");
        // Destruction writes what is pending: an armed write would run here.
    }
    // Backs up the time check below: Boost reports whole seconds, so a write within the same
    // second would show up only through the backup it makes.
    EXPECT_FALSE(fs::exists(backup_file()));
    EXPECT_EQ(fs::last_write_time(settings_file()), before);
}

TEST_F(persistence, text_that_is_not_utf8_does_not_keep_the_other_settings_from_being_saved)
{
    {
        store_t store(nullptr, nullptr, short_delay);
        // The byte 0xff cannot occur in UTF-8. The file gets the replacement character U+FFFD in
        // its place, which is the bytes ef bf bd expected below.
        store.set_value("bad", std::string("a\xff"));
        store.set_value("good", std::uint64_t{1});
    }
    const auto saved = nlohmann::json::parse(read_file(settings_file()));
    EXPECT_EQ(saved["good"], 1);
    EXPECT_EQ(saved["bad"], "a\xef\xbf\xbd");
}

// Waits for the error handler on the writing thread.
class error_catcher {
public:
    void operator()(const Error& error)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_codes.push_back(error.code());
        m_changed.notify_all();
    }
    // Returns a copy of the codes once there are `count` of them. After 10 seconds it returns what
    // has arrived, so a missing report fails the caller's comparison instead of hanging the test.
    std::vector<Error::Code> wait_for(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, 10s, [&] { return m_codes.size() >= count; });
        return m_codes;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Error::Code> m_codes;
};

// While it lives, no file of this process can grow past one byte: every
// write of the store fails with EFBIG, whatever name its temporary file has.
// Each test runs in a process of its own, so nothing else is affected.
class one_byte_file_limit {
public:
    one_byte_file_limit()
    {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        // By default SIGXFSZ ends the process; ignored, it lets the write return EFBIG.
        m_old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        // Only the soft limit is lowered. The hard limit stays, which is what allows the
        // destructor to raise the soft one again without privileges.
        limit.rlim_cur = 1;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~one_byte_file_limit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        // Restored after the limit, so that no write can meet the low limit while the signal's old
        // action is back in force.
        std::signal(SIGXFSZ, m_old_handler);
    }
    one_byte_file_limit(const one_byte_file_limit&) = delete;
    one_byte_file_limit& operator=(const one_byte_file_limit&) = delete;

private:
    rlimit m_old{};
    void (*m_old_handler)(int) = SIG_DFL;
};

TEST_F(persistence, a_failed_write_reports_permissions_or_unknown)
{
    struct failure_case {
        const char* name;
        bool with_files;
        Error::Code expected;
    };
    const failure_case cases[] = {
        // A missing file counts as not writable.
        {"no settings file and no backup", false, Error::PERMISSIONS},
        {"both files present and writable", true, Error::UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_root.user_storage());
        if (c.with_files) {
            write_file(settings_file(), R"({"k": "old"})");
            write_file(backup_file(), R"({"k": "older"})");
        }
        fs::create_directories(m_root.user_storage());
        error_catcher errors;
        // Comes after the files are planted, because those writes would fail as well, and before
        // the store, so that the limit also covers a write during the store's destruction.
        one_byte_file_limit writes_fail;
        {
            store_t store(nullptr, nullptr, short_delay);
            // Passed by reference: the catcher holds a mutex and can't be copied, and the test
            // must read the same object the handler fills.
            store.set_on_error_handler(std::ref(errors));
            store.set_value("k", "new");
            EXPECT_EQ(errors.wait_for(1), std::vector<Error::Code>{c.expected});
            // The document stays in memory and the store keeps working.
            EXPECT_EQ(store.string_value("k", ""), "new");
            store.set_value("k", "newer");
            // A second report shows that a failed write does not stop a later change from arming
            // another one.
            EXPECT_EQ(errors.wait_for(2).size(), 2u);
        }
        if (c.with_files) {
            // The old bytes in both files show that a failed write gives up before it moves the
            // settings file over the backup.
            EXPECT_EQ(read_file(settings_file()), R"({"k": "old"})");
            EXPECT_EQ(read_file(backup_file()), R"({"k": "older"})");
        }
    }
}

TEST_F(persistence, a_throwing_error_handler_does_not_hang_destruction)
{
    fs::create_directories(m_root.user_storage());
    // Atomic because the handler runs on the timer's thread, and declared outside the store's
    // scope because destruction may call the handler again.
    std::atomic<int> calls{0};
    one_byte_file_limit writes_fail;
    {
        store_t store(nullptr, nullptr, short_delay);
        store.set_on_error_handler([&](const Error&) {
            ++calls;
            throw std::runtime_error("handler failed");
        });
        store.set_value("k", "v");
        // Waits for the first failure so that the next change needs a write of its own; otherwise
        // both could share one write and one call.
        ASSERT_TRUE(vyro::testing::eventually([&] { return calls != 0; }));
        store.set_value("k", "w");
    }
    // One call per change: the first from the timer's write, the second from the timer or from
    // destruction, whichever comes first.
    EXPECT_EQ(calls, 2);
}

}  // namespace
