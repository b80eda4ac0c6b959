/*
 * Checks a reader that hands out files in chunks and a writer that replaces its target on close,
 * using real files in scratch folders. Reader tests compare the joined chunks with the content
 * written before. Writer tests look at the target before and after the close and count the
 * folder's entries to see that nothing else is left. Failures are provoked by misuse, a file size
 * limit or special files, and are told apart by their exact exception text.
 */
#include "vyro/util/binary_stream.hpp"

#include "vyro/testing/files.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

using vyro::util::binary_input_stream;
using vyro::util::binary_output_stream;
using vyro::util::binary_stream_exception;
namespace fs = boost::filesystem;
using vyro::testing::scratch_folder;

namespace {

// Other exception types pass through and fail the test. The text in parentheses tells a call that
// did not throw from one that threw an empty message.
std::string exception_text(const std::function<void()>& call)
{
    try {
        call();
    } catch (const binary_stream_exception& e) {
        return e.what();
    }
    return "(no exception)";
}

TEST(binary_input_stream, hands_out_chunks_around_the_chunk_size)
{
    scratch_folder dir;
    struct row {
        std::size_t size;
        std::vector<std::size_t> chunks;
    };
    // The sizes lie around the chunk size of 131072 bytes. The last row fills two whole chunks,
    // 262144 bytes, and leaves 37856. A file of exactly one chunk ends without an additional empty
    // one.
    const row rows[] = {
        {0, {}},
        {1, {1}},
        {131071, {131071}},
        {131072, {131072}},
        {131073, {131072, 1}},
        {300000, {131072, 131072, 37856}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.size);
        const auto content = vyro::testing::random_bytes(r.size, static_cast<unsigned>(r.size));
        vyro::testing::write_file(dir / "f", content);
        binary_input_stream in(dir / "f");
        in.open();
        EXPECT_EQ(r.size, in.size());
        std::string buffer;
        std::string joined;
        std::vector<std::size_t> chunks;
        while (in.read_chunk(buffer)) {
            chunks.push_back(buffer.size());
            joined += buffer;
        }
        EXPECT_TRUE(buffer.empty());
        EXPECT_TRUE(in.eof());
        EXPECT_EQ(r.chunks, chunks);
        EXPECT_EQ(content, joined);
        // At the end of the file the overload without a buffer returns an empty string instead of
        // throwing.
        EXPECT_EQ("", in.read_chunk());
    }
}

TEST(binary_input_stream, size_does_not_move_the_read_position)
{
    scratch_folder dir;
    const auto content = vyro::testing::random_bytes(200000, 4);
    vyro::testing::write_file(dir / "f", content);
    binary_input_stream in(dir / "f");
    in.open();
    const std::string first = in.read_chunk();
    // The call falls between the first chunk of 131072 bytes and the remaining 68928; a moved
    // position would spoil the joined content.
    EXPECT_EQ(200000u, in.size());
    const std::string second = in.read_chunk();
    EXPECT_EQ(content, first + second);
}

TEST(binary_input_stream, read_exactly_fills_the_front_of_the_buffer)
{
    scratch_folder dir;
    vyro::testing::write_file(dir / "f", "0123456789");
    binary_input_stream in(dir / "f");
    in.open();
    std::string buffer(6, '.');
    in.read_exactly(buffer, 4);
    EXPECT_EQ("0123..", buffer);
    in.read_exactly(buffer, 4);
    EXPECT_EQ("4567..", buffer);
    // Two bytes are left for a request of four. They still reach the front of the buffer before
    // the exception, so 4567.. turns into 8967..
    EXPECT_EQ("Did not read expected number of bytes!", exception_text([&] { in.read_exactly(buffer, 4); }));
    EXPECT_EQ("8967..", buffer);
    std::string small(2, '.');
    // The size check comes before the read: the file is at its end here, yet the buffer text is
    // reported.
    EXPECT_EQ("Buffer is smaller than the requested count!", exception_text([&] { in.read_exactly(small, 3); }));
}

TEST(binary_input_stream, misuse_and_missing_files_throw_their_texts)
{
    scratch_folder dir;
    binary_input_stream closed(dir / "f");
    std::string buffer(8, '\0');
    EXPECT_EQ("Cannot determine file size if file is not open!", exception_text([&] { closed.size(); }));
    EXPECT_EQ("File must be open for read_chunk() to work!", exception_text([&] { closed.read_chunk(buffer); }));
    EXPECT_EQ("File must be open for read_chunk() to work!", exception_text([&] { closed.read_chunk(); }));
    EXPECT_EQ("File must be open for read_exactly() to work!", exception_text([&] { closed.read_exactly(buffer, 1); }));
    EXPECT_EQ("File must be open for eof() to work!", exception_text([&] { closed.eof(); }));

    // A failed open leaves the object usable: once the file exists, the same stream opens and
    // reads it.
    EXPECT_EQ("Failed to open file!", exception_text([&] { closed.open(); }));
    vyro::testing::write_file(dir / "f", "now here");
    closed.open();
    EXPECT_EQ("File already open!", exception_text([&] { closed.open(); }));
    EXPECT_EQ("now here", closed.read_chunk());

    // Folders open with fopen on Linux; the stream refuses them.
    binary_input_stream folder(dir.path());
    EXPECT_EQ("Failed to open file!", exception_text([&] { folder.open(); }));
}

TEST(binary_input_stream, a_read_error_is_not_the_end_of_the_file)
{
    const auto failing = vyro::testing::failing_regular_file();
    if (failing.empty())
        GTEST_SKIP() << "no regular file with a failing read on this kernel";
    binary_input_stream in(failing);
    in.open();
    std::string buffer;
    // A plain false would make a failed read look like a complete file, so the error has to arrive
    // as an exception.
    EXPECT_EQ("Failed to read from file!", exception_text([&] { in.read_chunk(buffer); }));
    EXPECT_TRUE(buffer.empty());
}

TEST(binary_output_stream, replaces_the_file_when_closed)
{
    scratch_folder dir;
    const fs::path target = dir / "out.bin";
    vyro::testing::write_file(target, "a much longer previous content");
    binary_output_stream out(target);
    out.open();
    out.write("new ");
    // The explicit length keeps the zero byte: 4 plus 6 bytes make the 10 compared below.
    out.write("bytes\0", 6);
    out.write(nullptr, 0);
    // Until the close the previous content stays readable.
    EXPECT_EQ("a much longer previous content", vyro::testing::read_file(target));
    out.close();
    EXPECT_EQ(std::string("new bytes\0", 10), vyro::testing::read_file(target));
    out.close();
}

TEST(binary_output_stream, destruction_keeps_what_was_written)
{
    scratch_folder dir;
    const fs::path target = dir / "out.bin";
    vyro::testing::write_file(target, "previous previous");
    {
        binary_output_stream out(target);
        out.open();
        out.write("short");
    }
    EXPECT_EQ("short", vyro::testing::read_file(target));
    // A single entry means that the destructor left no additional file beside the target.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
}

TEST(binary_output_stream, misuse_throws_its_texts)
{
    scratch_folder dir;
    binary_output_stream out(dir / "f");
    EXPECT_EQ("File must be open for write() to work!", exception_text([&] { out.write("x"); }));
    EXPECT_EQ("File must be open for write() to work!", exception_text([&] { out.write("x", 1); }));
    out.open();
    EXPECT_EQ("File already open!", exception_text([&] { out.open(); }));
    binary_output_stream nowhere(dir / "missing/f");
    EXPECT_EQ("Failed to open file!", exception_text([&] { nowhere.open(); }));
    binary_output_stream folder(dir.path());
    EXPECT_EQ("Failed to open file!", exception_text([&] { folder.open(); }));
}

TEST(binary_output_stream, write_and_close_failures_throw_and_keep_the_previous_file)
{
    scratch_folder dir;
    const fs::path target = dir / "depot";
    vyro::testing::write_file(target, "previous");
    // Small writes fail only when the buffer is flushed at close; a large
    // write fails at once.
    struct row {
        const char* name;
        std::size_t write_size;
        int expected;
    };
    // Both sizes exceed the limit of 50 bytes set below. 100 bytes stay in the buffer until the
    // close, giving 2; 300000 fail inside write, giving 1.
    const row rows[] = {{"at close", 100, 2}, {"at write", 300000, 1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The limit applies to the whole process, and without privilege a lowered hard limit
        // cannot be raised again, so each row runs in a child.
        const int rc = vyro::testing::run_in_child([&] {
            // By default this signal ends the process; when it is ignored, the write fails with an
            // error that the stream can report.
            std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {50, 50};
            ::setrlimit(RLIMIT_FSIZE, &rl);
            binary_output_stream out(target);
            out.open();
            try {
                out.write(std::string(r.write_size, 'x'));
            } catch (const binary_stream_exception& e) {
                // Codes 10 and 20 mark a wrong text, and 0 means that neither step failed.
                return std::string(e.what()) == "Failed to write data to file!" ? 1 : 10;
            }
            try {
                out.close();
            } catch (const binary_stream_exception& e) {
                return std::string(e.what()) == "Failed to close file!" ? 2 : 20;
            }
            return 0;
        });
        EXPECT_EQ(r.expected, rc);
        // In the second row the destructor runs after the failed write and must not put partial
        // data in place of the target.
        EXPECT_EQ("previous", vyro::testing::read_file(target));
        EXPECT_EQ(1, std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
    }
}

TEST(binary_output_stream, a_full_device_fails_the_close)
{
    scratch_folder dir;
    const fs::path device = dir / "full";
    if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 7)) != 0)
        GTEST_SKIP() << "cannot make a device node";
    binary_output_stream out(device);
    out.open();
    out.write("x");
    EXPECT_EQ("Failed to close file!", exception_text([&] { out.close(); }));
    struct stat st;
    // lstat looks at the path itself: a writer that had replaced the node with a regular file
    // would fail the check below.
    ASSERT_EQ(0, ::lstat(device.c_str(), &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

}  // namespace
