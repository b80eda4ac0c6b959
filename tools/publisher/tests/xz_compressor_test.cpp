#include "vyro/tools/publisher/xz_compressor.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vyro/pipeline/xz_decompression.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

namespace fs = boost::filesystem;
using vyro::testing::random_bytes;
using vyro::testing::read_file;
using vyro::testing::run_program;
using vyro::testing::scratch_folder;
using vyro::testing::write_file;
using vyro::tools::publisher::compress_xz;

// One thread or several, the xz form is one stream with a CRC-64 check that
// the pipeline's decoder and xz's own (which verifies the check) take back
// to the input, whatever the input's size against the 64 KiB buffers.
TEST(xz_compressor, every_thread_count_gives_a_checked_stream_of_the_input)
{
    scratch_folder dir;
    std::string text;
    while (text.size() < (300u << 10))
        text += "depot " + std::to_string(text.size() % 977) + " of the build\n";
    const struct {
        const char* label;
        std::string bytes;
    } inputs[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"one buffer exactly", random_bytes(64u << 10)},
        {"random then text, several buffers", random_bytes(200u << 10) + text},
    };
    for (const auto& input : inputs) {
        for (const std::uint32_t threads : {1u, 2u, 4u}) {
            SCOPED_TRACE(std::string(input.label) + ", " + std::to_string(threads) + " threads");
            write_file(dir / "in", input.bytes);
            fs::remove(dir / "in.xz");
            fs::remove(dir / "out");
            compress_xz(dir / "in", dir / "in.xz", 6, threads);
            vyro::pipeline::xz_decompression().decompress(dir / "in.xz", dir / "out");
            EXPECT_EQ(input.bytes, read_file(dir / "out"));
            ASSERT_EQ(0, run_program({"xz", "--robot", "--list", (dir / "in.xz").string()}, dir / "list"));
            EXPECT_NE(std::string::npos, read_file(dir / "list").find("\tCRC64\t")) << read_file(dir / "list");
            EXPECT_EQ(0, run_program({"xz", "-t", (dir / "in.xz").string()}, dir / "log")) << read_file(dir / "log");
        }
    }
}

}  // namespace
