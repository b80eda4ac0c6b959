/*
 * Feeds xdelta deltas through the patcher's stream interface and checks the output, the progress
 * calls and the errors. Deltas come from two places: the `xdelta3` command, run on files in the
 * fixture's scratch folder, and byte strings built by hand where an exact size or field matters.
 * Good deltas must rebuild the target byte for byte. Broken input, failed writes and a throwing
 * progress callback must all surface as `xdelta_exception`, and decoding errors must also reach
 * the log that the fixture captures.
 */
#include "vyro/pipeline/xdelta_patcher.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vyro/kit/logger.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/log_capture.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

using vyro::pipeline::xdelta_exception;
using vyro::pipeline::xdelta_patcher;

using vyro::testing::run_quietly;

// Bytes that do not repeat, the same for the same seed.
std::string noise(std::size_t size, std::uint64_t seed)
{
    return vyro::testing::random_bytes(size, static_cast<unsigned>(seed));
}

// Each test gets its own scratch folder, so the fixed names "source", "target" and "delta" don't
// clash between tests. Within one test, every `encode` overwrites them.
class xdelta_patcher_test : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return m_dir + "/" + name; }

    void write(const std::string& name, const std::string& data) const { vyro::testing::write_file(path(name), data); }
    std::string read(const std::string& name) const { return vyro::testing::read_file(path(name)); }

    // `xdelta3 -e` of target against source, with extra flags.
    std::string encode(const std::string& source, const std::string& target, const std::string& flags = "")
    {
        // The three files stay on disk afterwards, and patches_files_like_xdelta3 reads "source"
        // and "delta" again. The exit code is checked with EXPECT because ASSERT can't be used in
        // a function that returns a value.
        write("source", source);
        write("target", target);
        const int rc = run_quietly("xdelta3 -e -f " + flags + " -s '" + path("source") + "' '" + path("target") +
                                   "' '" + path("delta") + "'");
        EXPECT_EQ(0, rc);
        return read("delta");
    }

    const vyro::testing::scratch_folder m_scratch{"xdelta-patcher"};
    // Initialised from `m_scratch`, so it has to stay declared after it.
    const std::string m_dir = m_scratch.string();
    vyro::testing::log_capture m_log{vyro::testing::log_capture::keep_level};
};

// A valid delta of exactly `total` bytes: one window that ADDs fresh bytes.
std::string delta_of_size(std::size_t total)
{
    // Base-128 number, highest digit first, with the top bit set on every byte but the last: 300
    // becomes 82 2C. The do-while makes 0 one zero byte instead of nothing.
    auto varint = [](std::uint64_t v) {
        std::string digits;
        do {
            digits.insert(digits.begin(), static_cast<char>((v & 0x7f) | (digits.empty() ? 0 : 0x80)));
            v >>= 7;
        } while (v != 0);
        return digits;
    };
    // The length fields grow with `t`, so the content size is searched for downwards. For a total
    // of 100, 14 bytes go to headers and the instruction, and t = 86 fits; for 40000 it is 39978.
    // A total that no `t` hits gives an empty string, which is why the progress test asserts the
    // size.
    for (std::size_t t = total; t > 0; --t) {
        const std::string inst = std::string(1, '\x01') + varint(t);  // ADD, explicit size
        // Target length, a zero byte, then the lengths of data, instructions and addresses,
        // followed by the data and the instruction. There are no addresses because nothing is
        // copied.
        const std::string body = varint(t) + '\0' + varint(t) + varint(inst.size()) + varint(0) + noise(t, t) + inst;
        const std::string delta = std::string("\xd6\xc3\xc4\x00\x00", 5) + '\0' + varint(body.size()) + body;
        if (delta.size() == total)
            return delta;
    }
    return {};
}

TEST_F(xdelta_patcher_test, reports_delta_bytes_read_after_every_block)
{
    struct row {
        std::size_t delta_size;
        std::vector<std::uint64_t> calls;
    };
    // Counts are running totals, one per read of 16384 bytes. A short read ends the input, so
    // 40000 stops at its third call, while an exact multiple needs one more read to find the end
    // and reports the same total twice.
    const row rows[] = {
        {40000, {16384, 32768, 40000}},
        {32768, {16384, 32768, 32768}},  // the last read finds 0 bytes
        {100, {100}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.delta_size);
        const std::string delta = delta_of_size(r.delta_size);
        ASSERT_EQ(r.delta_size, delta.size());
        std::istringstream source, delta_in(delta);
        std::ostringstream output;
        std::vector<std::uint64_t> calls;
        xdelta_patcher().patch(&source, &delta_in, &output, [&calls](std::uint64_t n) { calls.push_back(n); });
        EXPECT_EQ(r.calls, calls);
        EXPECT_FALSE(output.str().empty());
    }
}

TEST_F(xdelta_patcher_test, patches_files_like_xdelta3)
{
    const std::string small = noise(5000, 1);
    std::string source = noise(3 << 20, 2);
    // The last 2 MiB of the source, new bytes, then its first 1 MiB, so the decoder has to go back
    // in the source.
    std::string target = source.substr(1 << 20) + noise(100000, 3) + source.substr(0, 1 << 20);
    std::string tail_then_head = source.substr(source.size() - 20000) + source.substr(0, 30000);
    struct row {
        const char* name;
        const std::string* source;
        std::string target;
        const char* flags;
    };
    const row rows[] = {
        {"lzma, blocks out of order", &source, target, "-S lzma"},
        {"djw, small windows", &source, target, "-S djw -W 16384"},
        {"last block first, then the first", &source, tail_then_head, "-S none"},
        {"source shorter than a block", &small, small.substr(100) + small.substr(0, 2000), "-S none"},
        {"empty target", &small, std::string(), ""},
    };
    // State left over from one delta would spoil the next row.
    xdelta_patcher patcher;  // one patcher for every delta
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        encode(*r.source, r.target, r.flags);
        {
            // The scope closes `out`, so its bytes are on disk before they are read back.
            std::ifstream source_in(path("source"), std::ios::binary);
            std::ifstream delta_in(path("delta"), std::ios::binary);
            std::ofstream out(path("out"), std::ios::binary | std::ios::trunc);
            patcher.patch(&source_in, &delta_in, &out);
        }
        ASSERT_EQ(
            0, run_quietly("xdelta3 -d -f -s '" + path("source") + "' '" + path("delta") + "' '" + path("ref") + "'"));
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of binary.
        EXPECT_TRUE(read("out") == read("ref"));
        EXPECT_TRUE(read("out") == r.target);
    }
}

// The explicit length keeps the zero bytes in the string, and the literal is split because "abc"
// would otherwise be read as more hex digits.
TEST_F(xdelta_patcher_test, wrong_adler32_checksums_are_not_a_failure)
{
    // One window, VCD_ADLER32 with checksum 0, ADD "abc".
    const std::string delta("\xd6\xc3\xc4\x00\x00\x04\x0d\x03\x00\x03\x01\x00\x00\x00\x00\x00"
                            "abc\x04",
                            20);
    std::istringstream source, delta_in(delta);
    std::ostringstream output;
    xdelta_patcher().patch(&source, &delta_in, &output);
    EXPECT_EQ("abc", output.str());
}

TEST_F(xdelta_patcher_test, bad_deltas_and_sources_raise_xdelta_exception)
{
    const std::string source = noise(200000, 4);
    const std::string target = source.substr(50000) + noise(3000, 5);
    const std::string delta = encode(source, target, "-S lzma");
    // Corruptions the format itself reveals; a changed byte inside stored
    // data only changes the output, which the caller's digest check catches.
    const std::string trailing_garbage = delta + "XYZ";
    // Drops the bytes between one third and one half of the delta, leaving its start and end
    // intact.
    const std::string middle_cut_out = delta.substr(0, delta.size() / 3) + delta.substr(delta.size() / 2);

    struct row {
        const char* name;
        std::string source;
        std::string delta;
        const char* prefix;
    };
    // Prefixes stop where the rest of the message isn't pinned down. In the last row the target
    // copies source bytes from 50000 on, but only 60000 are supplied.
    const row rows[] = {
        {"not a VCDIFF delta", source, "this is not a delta at all", "XDelta library error not a VCDIFF input"},
        {"empty delta", source, "", "XDelta library error "},
        {"truncated delta", source, delta.substr(0, delta.size() - 10), "XDelta library error "},
        {"garbage after the last window", source, trailing_garbage, "XDelta library error unrecognized window"},
        {"middle cut out", source, middle_cut_out, "XDelta library error "},
        {"source too short", source.substr(0, 60000), delta, "XDelta library error source file too short"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Without this, an earlier row's log line would satisfy the check below.
        m_log.clear();
        std::istringstream source_in(r.source), delta_in(r.delta);
        std::ostringstream output;
        try {
            xdelta_patcher().patch(&source_in, &delta_in, &output);
            ADD_FAILURE() << "no exception";
        } catch (const xdelta_exception& e) {
            EXPECT_EQ(0u, std::string(e.what()).find(r.prefix)) << e.what();
            EXPECT_TRUE(m_log.contains("XDelta3 stream decode error")) << e.what();
        }
    }
}

// Accepts `room` bytes, then fails every write.
class full_disk : public std::streambuf {
public:
    explicit full_disk(std::size_t room) : m_room(room) {}

protected:
    // A count below `n` makes the ostream set badbit; it throws nothing by default, so the patcher
    // has to notice the state itself.
    std::streamsize xsputn(const char*, std::streamsize n) override
    {
        const std::streamsize taken = std::min<std::streamsize>(n, static_cast<std::streamsize>(m_room));
        m_room -= static_cast<std::size_t>(taken);
        return taken;
    }
    // The buffer has no put area, so single characters come here and fail even while room is left.
    int_type overflow(int_type) override { return traits_type::eof(); }

private:
    std::size_t m_room;
};

TEST_F(xdelta_patcher_test, failed_writes_and_failing_progress_end_as_xdelta_exception)
{
    const std::string delta = delta_of_size(40000);
    {
        std::istringstream source, delta_in(delta);
        // The delta expands to 39978 bytes, far more than the 1000 accepted.
        full_disk buffer(1000);
        std::ostream output(&buffer);
        EXPECT_THROW(xdelta_patcher().patch(&source, &delta_in, &output), xdelta_exception);
    }
    {
        std::istringstream source, delta_in(delta);
        std::ostringstream output;
        // The callback's own exception type must not reach the caller.
        EXPECT_THROW(xdelta_patcher().patch(&source, &delta_in, &output,
                                            [](std::uint64_t) { throw std::runtime_error("stop"); }),
                     xdelta_exception);
    }
}

}  // namespace
