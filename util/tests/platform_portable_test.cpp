/*
 * Checks the portable file and host helpers on real files, with a fresh scratch folder for each
 * test. Failures are brought about by the system where possible: a child with a limit on file
 * size, a device node that is full, a pipe without a writer, and a stream buffer that throws.
 * After a failed write the tests look at the old content and at the names left in the folder, not
 * just at the returned flag, so a partial or temporary file is noticed. Where a result alone is
 * ambiguous, such as an empty text, the captured log decides.
 */
#include "vyro/util/platform_portable.hpp"

#include "vyro/testing/files.hpp"
#include "vyro/testing/log_capture.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace platform = vyro::util::platform;
namespace fs = boost::filesystem;
using vyro::testing::scratch_folder;

namespace {

// Names of the direct entries only. A set, because a folder is listed in no fixed order and the
// tests compare whole contents.
std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Runs `body` in a child whose files may not grow beyond `limit` bytes; a
// write past it fails with EFBIG, as on a full disk.
int run_with_file_size_limit(rlim_t limit, const std::function<bool()>& body)
{
    // The limit applies to the whole process, and an ordinary user cannot raise a lowered hard
    // limit again. In a child it ends with the child and leaves the other tests alone.
    return vyro::testing::run_in_child([&] {
        // By default this signal ends the process. Only when it is ignored does the write return
        // with an error that the tested code can handle.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0)
            return 97;
        // Exit code 0 means that the body reported failure, which is what the tests want to see. 1
        // means that it claimed success, and 97 that the limit could not be set.
        return body() ? 1 : 0;
    });
}

// A stream that delivers `good` bytes and then fails as a broken device does.
class failing_buffer : public std::streambuf {
public:
    explicit failing_buffer(std::size_t good) : m_data(good, 'g')
    {
        // The whole text is the read area, so reads are served from it and underflow() is called
        // only at its end. With good equal to 0 the first read fails.
        setg(m_data.data(), m_data.data(), m_data.data() + good);
    }

protected:
    // Functions of std::istream catch this and set badbit. The reader must tell that from a normal
    // end of file, or it would take the bytes so far for the whole content.
    int_type underflow() override { throw std::ios_base::failure("device error"); }

private:
    std::string m_data;
};

TEST(platform_bin_read, returns_whole_regular_files_byte_for_byte)
{
    scratch_folder dir;
    vyro::testing::log_capture log(vyro::kit::log_development, "util");
    vyro::testing::write_file(dir / "empty", "");
    EXPECT_EQ("", platform::bin_read(dir / "empty"));
    // A failed read also returns an empty text, so the silent log is what marks the empty file as
    // read successfully.
    EXPECT_EQ(0u, log.size());

    // The length is given because a plain literal would end at its first zero: 4 + 2 + 6 + 1 + 4 =
    // 17 bytes.
    const std::string with_zeros("head\0\0middle\0tail", 17);
    vyro::testing::write_file(dir / "zeros", with_zeros);
    EXPECT_EQ(with_zeros, platform::bin_read(dir / "zeros"));

    const std::string large = vyro::testing::random_bytes(300000, 3);
    vyro::testing::write_file(dir / "large", large);
    EXPECT_EQ(large, platform::bin_read(dir / "large"));

    // Files of /proc report a size of 0 but have content.
    EXPECT_NE(std::string::npos, platform::bin_read("/proc/self/status").find("Pid:"));
}

TEST(platform_bin_read, refuses_what_is_not_a_readable_regular_file)
{
    scratch_folder dir;
    vyro::testing::log_capture log(vyro::kit::log_development, "util");
    EXPECT_EQ("", platform::bin_read(dir / "missing"));
    EXPECT_TRUE(log.has(2, "Failed to bin_read '" + (dir / "missing").string() +
                               "': file not found or inaccessible. errno: 2\n"));
    // The failed open logs an entry of its own, at another level and in the wording that
    // platform::fopen uses.
    EXPECT_TRUE(log.has(3, "Could not open file \"" + (dir / "missing").string() + "\" with mode \"rb\", err=2\n"));

    log.clear();
    // Linux lets a folder be opened for reading, so a successful open alone does not prove that
    // there is a file to read.
    EXPECT_EQ("", platform::bin_read(dir.path()));
    EXPECT_TRUE(log.contains("Failed to bin_read"));

    // A pipe without a writer must not block the reader.
    ASSERT_EQ(0, ::mkfifo((dir / "fifo").c_str(), 0600));
    EXPECT_EQ("", platform::bin_read(dir / "fifo"));

    const auto failing = vyro::testing::failing_regular_file();
    // This check stands last because the skip leaves the test; the cases above have run by then.
    if (failing.empty())
        GTEST_SKIP() << "no regular file with a failing read on this kernel";
    log.clear();
    EXPECT_EQ("", platform::bin_read(failing));
    EXPECT_TRUE(log.contains("Failed to bin_read"));
}

TEST(platform_bin_write, writes_content_and_creates_missing_folders)
{
    scratch_folder dir;
    const fs::path target = dir / "one/two/file.bin";
    const std::string content("bytes\0more", 10);
    EXPECT_TRUE(platform::bin_write(target, content));
    EXPECT_EQ(content, vyro::testing::read_file(target));

    // Empty content is a valid write: the file is cut to 0 bytes and neither removed nor left as
    // it was.
    EXPECT_TRUE(platform::bin_write(target, ""));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(0u, fs::file_size(target));

    // A replaced file keeps its permissions; nothing else is left beside it.
    ::chmod(target.c_str(), 0640);
    EXPECT_TRUE(platform::bin_write(target, "again"));
    EXPECT_EQ("again", vyro::testing::read_file(target));
    struct stat st;
    ASSERT_EQ(0, ::stat(target.c_str(), &st));
    // A newly created file would get its mode from the umask, so 0640 has to be carried over from
    // the file that is replaced.
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(std::set<std::string>{"file.bin"}, names_in(dir / "one/two"));
}

TEST(platform_bin_write, replaces_a_link_and_leaves_the_file_it_named)
{
    scratch_folder dir;
    vyro::testing::write_file(dir / "real/state.json", "old");
    fs::create_symlink(dir / "real/state.json", dir / "link.json");
    // Opening the link for writing would follow it and change state.json. The write must take the
    // place of the link itself.
    EXPECT_TRUE(platform::bin_write(dir / "link.json", "new"));
    EXPECT_FALSE(fs::is_symlink(dir / "link.json"));
    EXPECT_EQ("new", vyro::testing::read_file(dir / "link.json"));
    EXPECT_EQ("old", vyro::testing::read_file(dir / "real/state.json"));
}

TEST(platform_bin_write, a_failed_write_leaves_the_previous_file_and_no_partial_one)
{
    scratch_folder dir;
    const fs::path target = dir / "cache.bin";
    vyro::testing::write_file(target, "previous");
    const std::string big = vyro::testing::random_bytes(256 * 1024, 5);

    struct form {
        const char* name;
        std::function<bool()> write;
    };
    const form forms[] = {
        {"content", [&] { return platform::bin_write(target, big); }},
        {"stream",
         [&] {
             std::istringstream source(big);
             return platform::bin_write(target, source);
         }},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.name);
        // The content has 262144 bytes and the limit is 65536, so the write breaks off after part
        // of the data. The child works in the same folder, which lets the parent check afterwards
        // what it left there.
        EXPECT_EQ(0, run_with_file_size_limit(64 * 1024, f.write));
        EXPECT_EQ("previous", vyro::testing::read_file(target));
        EXPECT_EQ(std::set<std::string>{"cache.bin"}, names_in(dir.path()));
    }
}

TEST(platform_bin_write, a_full_device_reports_failure_and_stays)
{
    scratch_folder dir;
    const fs::path device = dir / "full";
    // On Linux this device number is that of /dev/full, where each write fails with ENOSPC. Making
    // the node needs privileges, hence the skip.
    if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 7)) != 0)
        GTEST_SKIP() << "cannot make a device node";
    vyro::testing::log_capture log(vyro::kit::log_development, "util");
    EXPECT_FALSE(platform::bin_write(device, std::string(70000, 'x')));
    // Ten bytes fit into an output buffer, so with buffered writing the error appears only at the
    // flush or close. That result has to count as well.
    std::istringstream source(std::string(10, 'x'));
    EXPECT_FALSE(platform::bin_write(device, source));
    struct stat st;
    ASSERT_EQ(0, ::lstat(device.c_str(), &st));
    // Had the target been replaced by a new file, as happens with regular files, the device node
    // would be gone now.
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_TRUE(log.contains("Failed to bin_write"));
}

TEST(platform_bin_write, stream_form_copies_to_the_end_and_logs_the_total)
{
    scratch_folder dir;
    vyro::testing::log_capture log(vyro::kit::log_development, "util");
    const std::string content = vyro::testing::random_bytes(300000, 9);
    std::istringstream source(content);
    EXPECT_TRUE(platform::bin_write(dir / "copy", source));
    EXPECT_EQ(content, vyro::testing::read_file(dir / "copy"));
    EXPECT_TRUE(log.has(4, "Wrote 300000 bytes to file " + (dir / "copy").string() + ".\n"));

    // A source without any bytes is not an error: the file is created and the total of 0 is
    // logged.
    std::istringstream empty;
    EXPECT_TRUE(platform::bin_write(dir / "empty", empty));
    EXPECT_EQ(0u, fs::file_size(dir / "empty"));
    EXPECT_TRUE(log.has(4, "Wrote 0 bytes to file " + (dir / "empty").string() + ".\n"));
}

TEST(platform_bin_write, stream_form_refuses_a_missing_folder_and_a_failing_source)
{
    scratch_folder dir;
    vyro::testing::log_capture log(vyro::kit::log_development, "util");
    std::istringstream source("data");
    // Unlike the form that takes the content as a string, this one does not create missing
    // folders, not even the first of them.
    EXPECT_FALSE(platform::bin_write(dir / "no/such/file", source));
    EXPECT_FALSE(fs::exists(dir / "no"));
    EXPECT_TRUE(log.has(1, "Failed to create file " + (dir / "no/such/file").string() + " for writing.\n"));

    vyro::testing::write_file(dir / "depot", "previous");
    // The source breaks at the first read, after a little data and after a lot. In each case the
    // bytes already copied must be dropped and the old file kept.
    for (std::size_t good : {std::size_t(0), std::size_t(1000), std::size_t(200000)}) {
        SCOPED_TRACE(good);
        failing_buffer buffer(good);
        std::istream failing(&buffer);
        EXPECT_FALSE(platform::bin_write(dir / "depot", failing));
        EXPECT_EQ("previous", vyro::testing::read_file(dir / "depot"));
        EXPECT_EQ((std::set<std::string>{"depot"}), names_in(dir.path()));
    }
}

TEST(platform_queries, disk_space_writable_bit_and_host_name)
{
    scratch_folder dir;
    EXPECT_GT(platform::get_disk_space_remaining(dir.path()), 0u);
    // Here a missing path throws, whereas is_file_writable below answers false for one.
    EXPECT_THROW(platform::get_disk_space_remaining(dir / "missing"), fs::filesystem_error);

    EXPECT_FALSE(platform::is_file_writable(dir / "missing"));
    vyro::testing::write_file(dir / "ro", "x");
    ::chmod((dir / "ro").c_str(), 0444);
    // Root could write to this file regardless, and the test expects false for root as well, so
    // the answer must come from the permission bits.
    EXPECT_FALSE(platform::is_file_writable(dir / "ro"));
    vyro::testing::write_file(dir / "wo", "x");
    ::chmod((dir / "wo").c_str(), 0200);
    EXPECT_TRUE(platform::is_file_writable(dir / "wo"));

    // One byte less than the array is offered, so the last one stays zero and the text is
    // terminated even if the name fills the rest.
    char expected[32] = {};
    ::gethostname(expected, sizeof expected - 1);
    const std::string first = platform::hostname();
    EXPECT_EQ(std::string(expected), first);
    EXPECT_EQ(first, platform::hostname());
}

TEST(platform_glob, lists_by_exact_extension_at_every_depth)
{
    scratch_folder dir;
    EXPECT_TRUE(platform::glob(dir / "missing", "").empty());

    vyro::testing::write_file(dir / "features.cfg", "x");
    // A start path that is itself a file is listed too, provided that its extension matches.
    EXPECT_EQ(std::vector<fs::path>{dir / "features.cfg"}, platform::glob(dir / "features.cfg", ".cfg"));
    EXPECT_TRUE(platform::glob(dir / "features.cfg", ".json").empty());
    EXPECT_EQ(std::vector<fs::path>{dir / "features.cfg"}, platform::glob(dir / "features.cfg", ""));

    const fs::path root = dir / "tree";
    vyro::testing::write_file(root / "a.json", "{}");
    vyro::testing::write_file(root / "sub/b.json", "{}");
    // This name differs from the wanted extension in case only, and the next one has ".old" as its
    // extension. Neither may be listed for ".json".
    vyro::testing::write_file(root / "c.JSON", "{}");
    vyro::testing::write_file(root / "x.json.old", "{}");
    vyro::testing::write_file(root / "sub/deeper/d.txt", "");
    // If the search followed this link, b.json would turn up a second time as linked/b.json.
    fs::create_directory_symlink(root / "sub", root / "linked");

    auto json = platform::glob(root, ".json");
    std::sort(json.begin(), json.end());
    EXPECT_EQ((std::vector<fs::path>{root / "a.json", root / "sub/b.json"}), json);

    auto all = platform::glob(root, "");
    std::sort(all.begin(), all.end());
    // Without an extension to match, folders are listed as well as files, but the start folder
    // itself is not. The entries stand in sorted order, as the result was sorted above.
    const std::vector<fs::path> expected = {
        root / "a.json",     root / "c.JSON",     root / "linked",           root / "sub",
        root / "sub/b.json", root / "sub/deeper", root / "sub/deeper/d.txt", root / "x.json.old"};
    EXPECT_EQ(expected, all);

    // A link is listed by itself, even one to a folder.
    EXPECT_EQ(std::vector<fs::path>{root / "linked"}, platform::glob(root / "linked", ""));
}

}  // namespace
