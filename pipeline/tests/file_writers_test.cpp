// Pieces of memory, and ranges of another file, written into files at their
// offsets on a few threads: whole contents whatever the order and the split,
// failures raised on the caller's thread, the caller helping when the
// threads fall behind, and nothing left running or open after the writers
// are gone.

#include "file_writers.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "vyro/testing/eventually.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

namespace fs = boost::filesystem;
using vyro::kit::unique_fd;
using vyro::pipeline::chunk_pool;
using vyro::pipeline::const_chunk;
using vyro::pipeline::file_writers;

constexpr std::size_t piece = 4096;  // small, so that contents span many pieces

std::size_t open_descriptors()
{
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr)
            ++count;
        ::closedir(dir);
    }
    return count;
}

unique_fd create(const fs::path& path, int flags = O_WRONLY)
{
    unique_fd fd(::open(path.c_str(), flags | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd)
        throw std::system_error(errno, std::generic_category(), path.string());
    return fd;
}

// `data` cut into pieces of a pool, as the unpacking gets them.
std::vector<const_chunk> pieces_of(const std::string& data, chunk_pool& pool)
{
    std::vector<const_chunk> out;
    for (std::size_t at = 0; at < data.size(); at += piece) {
        auto p = pool.acquire();
        p->size = std::min(piece, data.size() - at);
        std::memcpy(p->data, data.data() + at, p->size);
        out.push_back(p);
    }
    return out;
}

class file_writers_test : public ::testing::Test {
protected:
    fs::path path(const std::string& name) const { return m_dir.path() / name; }

    vyro::testing::scratch_folder m_dir;
};

TEST_F(file_writers_test, every_content_arrives_whole_and_every_file_is_closed)
{
    struct content {
        std::size_t offset, size;  // in the source
    };
    const std::string source = vyro::testing::random_bytes(5 * piece + 300, 7);
    const std::vector<content> contents{{0, 0},
                                        {0, 1},
                                        {3, piece - 1},
                                        {5, piece},
                                        {7, piece + 1},
                                        {piece, piece},
                                        {11, 4 * piece + 9},
                                        {0, source.size()},
                                        {source.size() - 1, 1}};
    for (const std::size_t threads : {0, 1, 2, 4}) {
        for (const std::size_t queued : {1, 64}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + ", queued " + std::to_string(queued));
            const std::size_t descriptors = open_descriptors();
            {
                auto pool = chunk_pool::create(1000, piece);
                const auto pieces = pieces_of(source, *pool);
                file_writers writers(threads, queued);
                for (std::size_t i = 0; i < contents.size(); ++i) {
                    auto file =
                        writers.open(create(path("f" + std::to_string(i))), "Failed to write f" + std::to_string(i));
                    // Each content's pieces in reverse order: offsets place them.
                    std::size_t begin = contents[i].offset;
                    const std::size_t end = begin + contents[i].size;
                    std::vector<std::pair<std::size_t, std::size_t>> spans;
                    while (begin < end) {
                        const std::size_t stop = std::min(end, (begin / piece + 1) * piece);
                        spans.emplace_back(begin, stop);
                        begin = stop;
                    }
                    for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
                        const auto& holder = pieces[it->first / piece];
                        writers.write(file, it->first - contents[i].offset, holder, holder->data + it->first % piece,
                                      it->second - it->first);
                    }
                }
                writers.finish();
                EXPECT_EQ(descriptors, open_descriptors());
            }
            for (std::size_t i = 0; i < contents.size(); ++i) {
                SCOPED_TRACE(i);
                EXPECT_TRUE(vyro::testing::read_file(path("f" + std::to_string(i))) ==
                            source.substr(contents[i].offset, contents[i].size));
            }
        }
    }
}

TEST_F(file_writers_test, ranges_of_a_file_are_copied_whole_and_a_source_that_ends_early_fails)
{
    const std::string source = vyro::testing::random_bytes(5 * piece + 300, 11);
    vyro::testing::write_file(path("source"), source);
    unique_fd from(::open(path("source").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(from);
    struct range {
        std::size_t offset, size;
    };
    const std::vector<range> ranges{{0, 0}, {0, 1}, {7, piece + 1}, {0, source.size()}, {source.size() - 1, 1}};
    for (const std::size_t threads : {0, 2}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        {
            file_writers writers(threads);
            for (std::size_t i = 0; i < ranges.size(); ++i) {
                auto file = writers.open(create(path("c" + std::to_string(i))), "Failed to write c");
                // In parts, the last first: offsets place them.
                const std::size_t half = ranges[i].size / 2;
                writers.copy(file, half, from.get(), ranges[i].offset + half, ranges[i].size - half);
                writers.copy(file, 0, from.get(), ranges[i].offset, half);
            }
            writers.finish();
        }
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(vyro::testing::read_file(path("c" + std::to_string(i))) ==
                        source.substr(ranges[i].offset, ranges[i].size));
        }

        file_writers writers(threads);
        auto file = writers.open(create(path("past-the-end")), "Failed to write 'past-the-end'");
        try {
            // Without threads the copy itself raises.
            writers.copy(file, 0, from.get(), source.size() - 10, 11);
            file.reset();
            writers.finish();
            ADD_FAILURE() << "a copy past the source's end finished";
        } catch (const std::system_error& e) {
            EXPECT_EQ(EIO, e.code().value());
            EXPECT_EQ(0u, std::string(e.what()).rfind("Failed to write 'past-the-end'", 0)) << e.what();
        }
    }
}

// A source on another file system (memory) is copied through a buffer where
// the kernel will not copy across; many parts of one file filled by several
// threads at once still land each at its own offset.
TEST_F(file_writers_test, parts_of_one_file_from_another_file_system_land_at_their_offsets)
{
    const std::string source = vyro::testing::random_bytes(64 * piece + 123, 13);
    unique_fd from(::memfd_create("file_writers_test", MFD_CLOEXEC));
    ASSERT_TRUE(from);
    std::error_code ec;
    ASSERT_TRUE(vyro::kit::write_all(from.get(), source.data(), source.size(), ec)) << ec.message();
    {
        file_writers writers(3);
        auto file = writers.open(create(path("parts")), "Failed to write parts");
        for (std::size_t at = 0; at < source.size(); at += piece)
            writers.copy(file, at, from.get(), at, std::min(piece, source.size() - at));
        file.reset();
        writers.finish();
    }
    EXPECT_TRUE(vyro::testing::read_file(path("parts")) == source);
}

TEST_F(file_writers_test, the_first_failure_is_raised_on_the_callers_thread)
{
    const std::size_t descriptors = open_descriptors();
    {
        auto pool = chunk_pool::create(4, piece);
        auto p = pool->acquire();
        p->size = 10;
        file_writers writers(1);
        auto file = writers.open(create(path("read-only"), O_RDONLY), "Failed to write 'read-only'");
        writers.write(file, 0, p, p->data, p->size);
        file.reset();
        try {
            writers.finish();
            ADD_FAILURE() << "a failed write finished";
        } catch (const std::system_error& e) {
            EXPECT_EQ(EBADF, e.code().value());
            EXPECT_EQ(0u, std::string(e.what()).rfind("Failed to write 'read-only'", 0)) << e.what();
        }
        // Later writes are refused with the same failure.
        auto late = writers.open(create(path("late")), "Failed to write late");
        EXPECT_THROW(writers.write(late, 0, p, p->data, 1), std::system_error);
    }
    EXPECT_EQ(descriptors, open_descriptors());
}

// A write function that holds the writes of one file until the test lets
// them go, so that a thread stays busy for as long as the test needs.
class stuck_write_test : public file_writers_test {
protected:
    file_writers::write_function writer()
    {
        return [this](int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset, std::error_code& ec) {
            if (fd == m_stuck_fd) {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_stuck = true;
                m_changed.notify_all();
                m_changed.wait(lock, [&] { return m_released; });
            }
            const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
            if (n != static_cast<ssize_t>(size)) {
                ec = std::error_code(errno, std::generic_category());
                return false;
            }
            return true;
        };
    }

    // Hands the stuck write to `writers` and waits until its thread has it.
    void stick(file_writers& writers, const const_chunk& p)
    {
        unique_fd fd = create(path("stuck"));
        m_stuck_fd = fd.get();
        auto file = writers.open(std::move(fd), "Failed to write stuck");
        writers.write(file, 0, p, p->data, p->size);
        std::unique_lock<std::mutex> lock(m_mutex);
        ASSERT_TRUE(m_changed.wait_for(lock, vyro::testing::default_deadline, [&] { return m_stuck; }));
    }

public:
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

protected:
    int m_stuck_fd = -1;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stuck = false;
    bool m_released = false;
};

TEST_F(stuck_write_test, the_caller_takes_the_oldest_write_when_the_queue_is_full)
{
    auto pool = chunk_pool::create(8, piece);
    auto p = pool->acquire();
    p->size = 100;
    std::memset(p->data, 'x', p->size);
    file_writers writers(1, 1, writer());
    stick(writers, p);
    writers.write(writers.open(create(path("queued")), "Failed to write queued"), 0, p, p->data, 100);
    // The queue is full: this call writes the queued piece before queueing its own.
    writers.write(writers.open(create(path("after")), "Failed to write after"), 0, p, p->data, 50);
    EXPECT_EQ(std::string(100, 'x'), vyro::testing::read_file(path("queued")));
    EXPECT_EQ("", vyro::testing::read_file(path("after")));
    release();
    writers.finish();
    EXPECT_EQ(std::string(50, 'x'), vyro::testing::read_file(path("after")));
    EXPECT_EQ(std::string(100, 'x'), vyro::testing::read_file(path("stuck")));
}

TEST_F(stuck_write_test, going_without_finish_drops_the_queue_and_waits_for_the_write_under_way)
{
    auto pool = chunk_pool::create(8, piece);
    auto p = pool->acquire();
    p->size = 100;
    std::memset(p->data, 'y', p->size);
    const std::size_t descriptors = open_descriptors();
    auto writers = std::make_unique<file_writers>(1, 64, writer());
    stick(*writers, p);
    writers->write(writers->open(create(path("dropped")), "Failed to write dropped"), 0, p, p->data, 10);
    auto gone = std::async(std::launch::async, [&] { writers.reset(); });
    // Whatever fails below, the stuck write is let go before `gone` waits.
    struct let_go {
        stuck_write_test* test;
        ~let_go() { test->release(); }
    } const release_on_exit{this};
    // The destructor waits for the write under way.
    EXPECT_EQ(std::future_status::timeout, gone.wait_for(std::chrono::milliseconds(50)));
    release();
    gone.get();
    EXPECT_EQ(std::string(100, 'y'), vyro::testing::read_file(path("stuck")));
    // The queued piece was dropped and its file closed with nothing written.
    EXPECT_EQ("", vyro::testing::read_file(path("dropped")));
    EXPECT_EQ(descriptors, open_descriptors());
}

}  // namespace
