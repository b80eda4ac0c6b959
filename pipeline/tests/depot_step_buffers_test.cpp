// The edges of the large buffers the depot steps read and write through: the
// patcher's read-ahead windows, the xz step's 256 KiB pieces and the capsule
// reader's buffer and file-to-file copies.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "test_capsules.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/pipeline/kelvra_capsule.hpp"
#include "vyro/pipeline/xdelta_patcher.hpp"
#include "vyro/pipeline/xz_decompression.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/process.hpp"

namespace {

namespace fs = boost::filesystem;
using vyro::pipeline::capsule_exception;
using vyro::pipeline::xdelta_patcher;
using vyro::pipeline::xz_decompression;

using vyro::testing::run_quietly;

// Bytes that do not repeat, the same for the same seed.
std::string noise(std::size_t size, std::uint64_t seed)
{
    return vyro::testing::random_bytes(size, static_cast<unsigned>(seed));
}

void write(const fs::path& path, const std::string& data)
{
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << data;
    ASSERT_TRUE(out.good()) << path;
}

std::string read(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A source over a string that counts how often it is read and repositioned.
class counting_source : public std::streambuf {
public:
    explicit counting_source(std::string data) : m_data(std::move(data)) {}

    int reads = 0;
    int seeks = 0;
    std::uint64_t bytes = 0;  // handed out

protected:
    std::streamsize xsgetn(char* out, std::streamsize n) override
    {
        ++reads;
        const std::size_t take =
            std::min<std::size_t>(static_cast<std::size_t>(n), m_data.size() - std::min(m_pos, m_data.size()));
        std::copy_n(m_data.data() + m_pos, take, out);
        m_pos += take;
        bytes += take;
        return static_cast<std::streamsize>(take);
    }
    int_type underflow() override
    {
        ++reads;
        return m_pos < m_data.size() ? traits_type::to_int_type(m_data[m_pos]) : traits_type::eof();
    }
    int_type uflow() override
    {
        const int_type c = underflow();
        if (c != traits_type::eof()) {
            ++m_pos;
            ++bytes;
        }
        return c;
    }
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override
    {
        ++seeks;
        const off_type base = dir == std::ios_base::beg   ? 0
                              : dir == std::ios_base::cur ? off_type(m_pos)
                                                          : off_type(m_data.size());
        if (base + off < 0)
            return pos_type(off_type(-1));
        m_pos = static_cast<std::size_t>(base + off);
        return pos_type(off_type(m_pos));
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
    {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }

private:
    std::string m_data;
    std::size_t m_pos = 0;
};

class depot_step_buffers_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/depot_step_buffers_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_dir = pattern;
        m_sink = std::make_shared<vyro::kit::capture_sink>();
        vyro::kit::logger_manager::instance().add_sink(m_sink);
    }
    void TearDown() override
    {
        vyro::kit::logger_manager::instance().remove_sink(m_sink);
        fs::remove_all(m_dir);
    }

    fs::path path(const std::string& name) const { return m_dir / name; }

    // `xdelta3 -e` (no secondary compression) of target against source.
    std::string encode(const std::string& source, const std::string& target)
    {
        write(path("source"), source);
        write(path("target"), target);
        EXPECT_EQ(0, run_quietly("xdelta3 -e -f -S none -s '" + path("source").string() + "' '" +
                                 path("target").string() + "' '" + path("delta").string() + "'"));
        return read(path("delta"));
    }

    fs::path m_dir;
    std::shared_ptr<vyro::kit::capture_sink> m_sink;
};

// Slices of `source` around each multiple of `window`, in the given order
// of windows, with fresh bytes between them.
std::string slices_around_edges(const std::string& source, std::size_t window, const std::vector<std::size_t>& edges,
                                std::size_t half)
{
    std::string out;
    for (std::size_t k : edges) {
        const std::size_t at = k * window;
        const std::size_t from = at > half ? at - half : 0;
        out += source.substr(from, std::min(at + half, source.size()) - from);
        out += noise(700, k);
    }
    return out;
}

TEST_F(depot_step_buffers_test, patcher_serves_blocks_across_read_ahead_window_edges)
{
    const std::size_t window = 3 * xdelta_patcher::block_size;  // 48 KiB
    const std::string many = noise(20 * window + 5000, 1);      // more windows than are kept
    const std::string one = noise(window, 2);
    const std::string one_and_a_byte = noise(window + 1, 3);
    const std::string short_source = noise(20000, 4);
    struct row {
        const char* name;
        const std::string* source;
        std::string target;
    };
    const row rows[] = {
        {"copies straddling edges, back and forth over more windows than kept", &many,
         slices_around_edges(many, window, {1, 7, 2, 19, 1, 12, 5, 20, 3, 7, 16, 1}, 9000)},
        {"source shorter than a window", &short_source, short_source.substr(3000) + short_source.substr(0, 9000)},
        {"source exactly one window, last block first", &one, one.substr(window - 20000) + one.substr(0, 30000)},
        {"source one byte longer than a window", &one_and_a_byte,
         one_and_a_byte.substr(window - 10000) + one_and_a_byte.substr(100, 20000)},
    };
    xdelta_patcher patcher(window);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string delta = encode(*r.source, r.target);
        counting_source source(*r.source);
        std::istream source_in(&source);
        std::istringstream delta_in(delta);
        std::ostringstream out;
        patcher.patch(&source_in, &delta_in, &out);
        EXPECT_TRUE(out.str() == r.target);
    }
}

TEST_F(depot_step_buffers_test, patcher_reads_long_copies_straight_and_short_ones_through_a_window)
{
    // Three MiB copied in two long runs out of order, then forty short
    // copies from one corner of the source. Reading 16 KiB blocks would
    // take about 200 reads; seeking before every read, as many seeks.
    const std::string source = noise(3 << 20, 5);
    std::string target = source.substr(1 << 20) + noise(100000, 6) + source.substr(0, 1 << 20);
    for (std::size_t i = 0; i < 40; ++i)
        target += source.substr(2000000 + i * 5000, 2000) + noise(300, 100 + i);
    const std::string delta = encode(source, target);
    counting_source counted(source);
    std::istream source_in(&counted);
    std::istringstream delta_in(delta);
    std::ostringstream out;
    xdelta_patcher().patch(&source_in, &delta_in, &out);
    EXPECT_TRUE(out.str() == target);
    // Each long run goes in reads of the decoder's output pieces (256 KiB),
    // one after the other without a seek; the short copies share a window.
    EXPECT_LE(counted.reads, 3 * 4 + 2) << "the source is read in large pieces, not block by block";
    EXPECT_LE(counted.seeks, 3);
}

// However the copies fall, the source is read about once, a few windows
// beyond the bytes copied: a window of read-ahead for the stretches of an
// edited file, not for each of a rewritten file's short matches scattered
// over the whole source (which read a 64 MiB build's source 120 times over).
TEST_F(depot_step_buffers_test, patcher_reads_the_source_about_once_whatever_its_copies)
{
    const std::string source = noise(8 << 20, 7);
    std::mt19937 rng(11);
    std::string scattered;
    for (int i = 0; i < 2000; ++i)
        scattered += source.substr(rng() % (source.size() - 40), 40);
    std::string edited;
    for (std::size_t at = 0; at + 220 < (1u << 20); at += 220)
        edited += source.substr(at, 200) + noise(12, at);
    const std::string moved = source.substr(5 << 20, 2 << 20) + source.substr(1 << 20, 1 << 20);
    struct row {
        const char* name;
        const std::string& target;
    };
    const row rows[] = {{"short matches scattered over the source", scattered},
                        {"short stretches one after another", edited},
                        {"long blocks out of order", moved}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string delta = encode(source, r.target);
        counting_source counted(source);
        std::istream source_in(&counted);
        std::istringstream delta_in(delta);
        std::ostringstream out;
        xdelta_patcher().patch(&source_in, &delta_in, &out);
        EXPECT_TRUE(out.str() == r.target);
        EXPECT_LE(counted.bytes, r.target.size() + 8 * xdelta_patcher::default_read_ahead)
            << "for a target of " << r.target.size() << " bytes";
    }
}

TEST_F(depot_step_buffers_test, xz_output_around_the_write_buffer_keeps_bytes_and_progress)
{
    // Incompressible data, so that the input also spans several 256 KiB
    // reads; the output is written in pieces of 250,000 bytes.
    for (const std::size_t size : {249999ul, 250001ul, 999999ul, 1000001ul, 2500001ul}) {
        SCOPED_TRACE(size);
        const std::string plain = noise(size, size);
        write(path("plain"), plain);
        ASSERT_EQ(0, run_quietly("xz -0 -k -f -T1 '" + path("plain").string() + "'"));
        std::vector<std::uint64_t> calls;
        xz_decompression().decompress(path("plain.xz"), path("out"), [&calls](std::uint64_t n) { calls.push_back(n); });
        EXPECT_TRUE(read(path("out")) == plain);
        std::vector<std::uint64_t> expected;
        for (std::uint64_t n = 10000; n < size; n += 10000)
            expected.push_back(n);
        expected.push_back(size);
        expected.push_back(size);
        EXPECT_EQ(expected, calls);
    }
}

// A capsule of regular files named f0, f1, ... with the given contents.
std::string capsule_of(const std::vector<std::string>& contents)
{
    nlohmann::json files = nlohmann::json::array();
    for (std::size_t i = 0; i < contents.size(); ++i)
        files.push_back({{"name", "d/f" + std::to_string(i)}, {"mode", 0644}});
    return vyro::pipeline::test_capsules::capsule_from(files, contents);
}

TEST_F(depot_step_buffers_test, capsule_entries_around_the_read_buffer_arrive_whole)
{
    const std::size_t buffer = vyro::pipeline::kelvra_capsule::buffer_size;
    std::vector<std::string> contents;
    std::uint64_t seed = 10;
    // Entries that end inside, at and beyond the buffer (and the unpacking's
    // 64 KiB read-ahead), small and large in turn, so that buffer edges fall
    // at every kind of place.
    for (const std::size_t size :
         {std::size_t(0), std::size_t(1), buffer / 2 - 1, buffer / 2, std::size_t(3), buffer - 1, buffer, buffer + 1,
          std::size_t(77), std::size_t(65535), std::size_t(65536), 3 * buffer + 7, buffer / 2 + 5})
        contents.push_back(noise(size, ++seed));
    const std::string capsule = capsule_of(contents);

    struct row {
        const char* name;
        fs::path folder;  // where the capsule lies
    };
    std::vector<row> rows{{"capsule beside the output", m_dir}};
    // A memory file system: the copy cannot stay in the kernel and goes
    // through the buffer instead.
    char shm[] = "/dev/shm/depot_step_buffers_XXXXXX";
    const bool have_shm = mkdtemp(shm) != nullptr;
    if (have_shm)
        rows.push_back({"capsule on another file system", shm});
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        write(r.folder / "c.capsule", capsule);
        std::vector<std::string> names;
        const fs::path out = path("out");
        fs::remove_all(out);
        vyro::pipeline::unpack_capsule(r.folder / "c.capsule", out, names);
        ASSERT_EQ(contents.size(), names.size());
        for (std::size_t i = 0; i < contents.size(); ++i) {
            SCOPED_TRACE(names[i]);
            EXPECT_TRUE(read(out / names[i]) == contents[i])
                << "sizes " << read(out / names[i]).size() << " and " << contents[i].size();
        }
    }
    if (have_shm)
        fs::remove_all(shm);
}

TEST_F(depot_step_buffers_test, capsule_cut_inside_a_large_entry_fails_and_leaves_no_folder)
{
    const std::size_t buffer = vyro::pipeline::kelvra_capsule::buffer_size;
    const std::string whole = capsule_of({noise(100, 1), noise(3 * buffer, 2)});
    for (const std::size_t cut : {whole.size() - 1, whole.size() - buffer - 3, whole.size() - 2 * buffer}) {
        SCOPED_TRACE(cut);
        write(path("c.capsule"), whole.substr(0, cut));
        std::vector<std::string> names;
        try {
            vyro::pipeline::unpack_capsule(path("c.capsule"), path("out"), names);
            ADD_FAILURE() << "a short capsule unpacked";
        } catch (const capsule_exception& e) {
            EXPECT_STREQ("Failed to read_at_least() from capsule!", e.what());
        }
        EXPECT_FALSE(fs::exists(path("out")));
    }
}

}  // namespace
