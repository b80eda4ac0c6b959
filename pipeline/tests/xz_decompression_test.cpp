/*
 * Checks the .xz decompressor end to end on files in a scratch folder. The input comes from the xz
 * command line tool, run through the shell, and is then cut or patched where a test needs a bad
 * file. The output is read back and compared with the generated data, or the exception's text with
 * the expected one. The generated data depends only on its size and seed, so a failure can be
 * repeated. The tests need a POSIX shell with xz and head.
 */
#include "vyro/pipeline/xz_decompression.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "vyro/testing/files.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

using vyro::pipeline::xz_decompression;
using vyro::pipeline::xz_exception;

// std::system returns a wait status, so the exit code is unpacked here; a shell that was killed or
// could not start gives -1. In a pipeline both the exit code and the silenced error output are
// those of the last command.
int run(const std::string& command)
{
    const int status = std::system((command + " 2>/dev/null").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Compressible, but not trivially: words from a small vocabulary.
std::string sample(std::size_t size, std::uint64_t seed)
{
    static const char* const words[] = {"depot ", "capsule ", "build ", "delta ", "xz ", "\n", "quarvo ", "0123 "};
    std::string out;
    // The shifts below would keep a zero state at zero for ever, hence the set low bit. It also
    // makes an even seed equal to the next odd one: 2 and 3 give the same text.
    std::uint64_t x = seed | 1;
    while (out.size() < size) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out += words[x % 8];
        if (x % 97 == 0)
            out += static_cast<char>(x >> 40);
    }
    // The last word may run past the end, so the text is cut to the exact size.
    out.resize(size);
    return out;
}

std::uint32_t crc32(const std::string& data, std::size_t from, std::size_t to)
{
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = from; i < to; ++i) {
        crc ^= static_cast<std::uint8_t>(data[i]);
        // The subtraction gives all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

class xz_decompression_test : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return m_dir + "/" + name; }
    void write(const std::string& name, const std::string& data) const { vyro::testing::write_file(path(name), data); }
    std::string read(const std::string& name) const { return vyro::testing::read_file(path(name)); }
    // Compresses `data` with the xz command line tool into `name`.
    void xz(const std::string& name, const std::string& data, const std::string& flags, bool append = false)
    {
        write("plain", data);
        // A failed ASSERT returns from this helper only; the test that called it goes on.
        ASSERT_EQ(
            0, run("xz -c " + flags + " '" + path("plain") + "' " + (append ? ">>" : ">") + " '" + path(name) + "'"));
    }
    // Any other exception type passes through and fails the test. The fixed text for success makes
    // a missing error show up in the caller's comparison.
    std::string decompress_error(const std::string& input, const std::string& output,
                                 std::uint64_t limit = xz_decompression::no_size_limit)
    {
        try {
            xz_decompression().decompress(path(input), path(output), {}, limit);
        } catch (const xz_exception& e) {
            return e.what();
        }
        return "no exception";
    }

    // Declared before m_dir, which is initialised from it.
    const vyro::testing::scratch_folder m_scratch{"xz-decompression"};
    const std::string m_dir = m_scratch.string();
};

TEST_F(xz_decompression_test, decodes_what_the_xz_tool_writes)
{
    const std::string first = sample(600000, 1);
    const std::string second = sample(300000, 2);
    struct row {
        const char* name;
        const char* flags;
    };
    // Blocks of 131072 bytes split the 600000 bytes of input into five: four full ones and one of
    // 75712.
    const row rows[] = {
        {"-9e", "-9e"},
        {"multi-block -T4", "-T4 --block-size=131072"},
        {"check none", "-C none"},
        {"check crc32", "-C crc32"},
        {"check sha256", "-C sha256"},
    };
    xz_decompression decompressor;  // reusable
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        xz("in.xz", first, r.flags);
        decompressor.decompress(path("in.xz"), path("out"));
        // EXPECT_TRUE, because EXPECT_EQ would print both long texts on a mismatch.
        EXPECT_TRUE(read("out") == first);
    }

    // Three streams in one file, with different checks and the last one empty: the decoder must go
    // on after the end of a stream.
    xz("cat.xz", first, "-3");
    xz("cat.xz", second, "-C sha256", true);
    xz("cat.xz", std::string(), "", true);
    decompressor.decompress(path("cat.xz"), path("out"));
    EXPECT_TRUE(read("out") == first + second) << "concatenated streams";

    xz("empty.xz", std::string(), "");
    decompressor.decompress(path("empty.xz"), path("out"));
    EXPECT_EQ("", read("out"));
}

TEST_F(xz_decompression_test, reports_progress_per_buffer_and_the_total_twice)
{
    xz("in.xz", sample(25000, 3), "");
    std::vector<std::uint64_t> calls;
    xz_decompression().decompress(path("in.xz"), path("out"), [&calls](std::uint64_t n) { calls.push_back(n); });
    // The counts are running totals: steps of 10000, 10000 and 5000 bytes, then the final total
    // once more.
    EXPECT_EQ((std::vector<std::uint64_t>{10000, 20000, 25000, 25000}), calls);
}

TEST_F(xz_decompression_test, ignores_a_wrong_integrity_check)
{
    const std::string data = sample(50000, 4);
    xz("in.xz", data, "-C crc32");
    std::string file = read("in.xz");
    const std::uint32_t check = crc32(data, 0, data.size());
    // The check is stored with its lowest byte first.
    const std::string stored{static_cast<char>(check), static_cast<char>(check >> 8), static_cast<char>(check >> 16),
                             static_cast<char>(check >> 24)};
    // The check follows the compressed data, so the search starts from the end of the file.
    const std::size_t at = file.rfind(stored);
    ASSERT_NE(std::string::npos, at);
    file[at] ^= 0x01;
    write("in.xz", file);
    xz_decompression().decompress(path("in.xz"), path("out"));
    EXPECT_TRUE(read("out") == data);
}

TEST_F(xz_decompression_test, bad_inputs_fail_with_the_decoders_reason)
{
    const std::string data = sample(200000, 5);
    xz("whole.xz", data, "");
    const std::string whole = read("whole.xz");
    write("truncated.xz", whole.substr(0, whole.size() / 2));
    write("text", "this is not xz data at all, just text\n");
    xz("legacy.lzma", data, "--format=lzma");
    std::string corrupt = whole;
    // The range starts past the 12-byte stream header, and XOR with a non-zero value is sure to
    // change each byte.
    for (std::size_t i = 100; i < 120; ++i)
        corrupt[i] ^= 0x5a;
    write("corrupt.xz", corrupt);

    struct row {
        const char* input;
        const char* output;
        const char* text;
    };
    const row rows[] = {
        {"text", "out", "LZMA Decompressor: File format not recognized, ensure this is a .xz file!"},
        {"legacy.lzma", "out", "LZMA Decompressor: File format not recognized, ensure this is a .xz file!"},
        {"truncated.xz", "out", "LZMA Decompressor: File data is truncated/incomplete!"},
        {"corrupt.xz", "out", "LZMA Decompressor: File data is corrupted!"},
        {"missing.xz", "out", "Failed to open input file for decompressor"},
        {"whole.xz", "no/such/folder/out", "Failed to open output file for decompressor"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.input);
        EXPECT_EQ(r.text, decompress_error(r.input, r.output));
    }
}

TEST_F(xz_decompression_test, stops_a_bomb_at_its_announced_size)
{
    // 64 MiB of zeros compress to a few KiB.
    ASSERT_EQ(0, run("head -c 67108864 /dev/zero | xz -c -0 > '" + path("bomb.xz") + "'"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ("LZMA Decompressor: Output exceeds the announced size of 1048576 bytes!",
              decompress_error("bomb.xz", "out", 1 << 20));
    // The time and the size written show that decoding stops near the limit instead of unpacking
    // everything first.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_LE(read("out").size(), 1u << 20);

    // Exactly the announced size passes.
    xz("fits.xz", std::string(1 << 20, 'a'), "");
    xz_decompression().decompress(path("fits.xz"), path("out"), {}, 1 << 20);
    EXPECT_EQ(1u << 20, read("out").size());
}

TEST_F(xz_decompression_test, refuses_a_dictionary_beyond_the_memory_limit)
{
    // Raise the LZMA2 dictionary size in the block header to 4 GiB and fix
    // the header's CRC32 (which liblzma checks even when ignoring checks).
    xz("in.xz", sample(1000, 6), "-C none");
    std::string file = read("in.xz");
    // The first block header follows the stream header, which has a fixed size of 12 bytes.
    const std::size_t header = 12;
    // The first byte holds the header's size in units of four bytes, less one: a 2 means 12 bytes.
    const std::size_t header_size = (static_cast<std::uint8_t>(file[header]) + 1) * 4;
    // 0x21 is the LZMA2 filter id and 0x01 the length of its properties, so the dictionary size is
    // the byte after these two.
    const std::size_t filter = file.find(std::string("\x21\x01", 2), header);
    ASSERT_LT(filter, header + header_size);
    // 40 is the highest dictionary code the format allows.
    file[filter + 2] = 40;
    // The CRC covers the header except its own last four bytes, and is written back lowest byte
    // first.
    const std::uint32_t crc = crc32(file, header, header + header_size - 4);
    for (int i = 0; i < 4; ++i)
        file[header + header_size - 4 + i] = static_cast<char>(crc >> (8 * i));
    write("big_dictionary.xz", file);
    EXPECT_EQ("LZMA Decompressor: Memory usage limit exceeded!", decompress_error("big_dictionary.xz", "out"));
}

TEST_F(xz_decompression_test, a_raising_progress_function_ends_as_xz_exception)
{
    xz("in.xz", sample(50000, 7), "");
    // The function throws a std::runtime_error, which must reach the caller as the decompressor's
    // own exception type.
    EXPECT_THROW(xz_decompression().decompress(path("in.xz"), path("out"),
                                               [](std::uint64_t) { throw std::runtime_error("stop"); }),
                 xz_exception);
}

}  // namespace
