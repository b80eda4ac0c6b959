// Copies of ranges of one file into new files on a few threads: whole
// contents at every buffer edge, failures raised on the caller's thread, the
// caller helping when the threads fall behind, and nothing left running or
// open after the copier is gone.

#include "file_copies.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "vyro/pipeline/kelvra_capsule.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

namespace fs = boost::filesystem;
using vyro::kit::unique_fd;
using vyro::pipeline::capsule_exception;
using vyro::pipeline::file_copies;

constexpr std::size_t buffer = 4096;  // small, so that ranges cross it often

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

std::string read(const fs::path& path)
{
    const unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string out;
    char chunk[8192];
    for (ssize_t n; fd && (n = ::read(fd.get(), chunk, sizeof chunk)) > 0;)
        out.append(chunk, static_cast<std::size_t>(n));
    return out;
}

unique_fd create(const fs::path& path, int flags = O_WRONLY)
{
    unique_fd fd(::open(path.c_str(), flags | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd)
        throw std::system_error(errno, std::generic_category(), path.string());
    return fd;
}

struct pipe_ends {
    unique_fd read, write;
    pipe_ends()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe2");
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
};

// Waits for `events` on `fd`, up to the default deadline.
bool wait_for(int fd, short events)
{
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, static_cast<int>(vyro::testing::default_deadline.count())) == 1 && (p.revents & events);
}

std::string drain(int fd)
{
    std::string out;
    char chunk[65536];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        out.append(chunk, static_cast<std::size_t>(n));
    return out;
}

class file_copies_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_data = vyro::testing::random_bytes(5 * buffer + 300, 7);
        vyro::testing::write_file(m_dir / "source", m_data);
        m_source.reset(::open((m_dir / "source").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(m_source);
    }

    fs::path path(const std::string& name) const { return m_dir.path() / name; }

    vyro::testing::scratch_folder m_dir;
    std::string m_data;
    unique_fd m_source;
};

TEST_F(file_copies_test, every_range_arrives_whole_and_every_file_is_closed)
{
    struct range {
        std::uint64_t offset, size;
    };
    const std::vector<range> ranges{{0, 0},
                                    {0, 1},
                                    {3, buffer - 1},
                                    {5, buffer},
                                    {7, buffer + 1},
                                    {buffer, buffer},
                                    {11, 4 * buffer + 9},
                                    {0, m_data.size()},
                                    {m_data.size() - 1, 1}};
    for (const std::size_t threads : {1, 2, 4}) {
        for (const std::size_t queued : {1, 64}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + ", queued " + std::to_string(queued));
            const std::size_t descriptors = open_descriptors();
            {
                file_copies copies(m_source.get(), threads, buffer, queued);
                for (std::size_t i = 0; i < ranges.size(); ++i)
                    copies.copy(create(path("f" + std::to_string(i))), ranges[i].offset, ranges[i].size,
                                "Failed to write f" + std::to_string(i));
                copies.finish();
                EXPECT_EQ(descriptors, open_descriptors());
            }
            for (std::size_t i = 0; i < ranges.size(); ++i) {
                SCOPED_TRACE(i);
                EXPECT_TRUE(read(path("f" + std::to_string(i))) == m_data.substr(ranges[i].offset, ranges[i].size));
            }
        }
    }
}

TEST_F(file_copies_test, the_first_failure_is_raised_on_the_callers_thread)
{
    const std::size_t descriptors = open_descriptors();
    {
        SCOPED_TRACE("a range beyond the end of the source");
        file_copies copies(m_source.get(), 2, buffer);
        copies.copy(create(path("ok")), 0, 10, "Failed to write ok");
        copies.copy(create(path("short")), m_data.size() - 5, 6, "Failed to write short");
        try {
            copies.finish();
            ADD_FAILURE() << "a short source finished";
        } catch (const capsule_exception& e) {
            EXPECT_STREQ("Failed to read_at_least() from capsule!", e.what());
        }
        // Later copies are refused with the same failure.
        EXPECT_THROW(copies.copy(create(path("late")), 0, 1, "Failed to write late"), capsule_exception);
    }
    {
        SCOPED_TRACE("a file that cannot be written");
        file_copies copies(m_source.get(), 1, buffer);
        copies.copy(create(path("read-only"), O_RDONLY), 0, 10, "Failed to write 'read-only'");
        try {
            copies.finish();
            ADD_FAILURE() << "a failed write finished";
        } catch (const std::system_error& e) {
            EXPECT_EQ(EBADF, e.code().value());
            EXPECT_EQ(0u, std::string(e.what()).rfind("Failed to write 'read-only'", 0)) << e.what();
        }
    }
    EXPECT_EQ(descriptors, open_descriptors());
}

// A source larger than a pipe holds, so that a copy into a pipe nobody
// reads keeps its thread stuck until the test drains it.
class stuck_copy_test : public file_copies_test {
protected:
    void SetUp() override
    {
        file_copies_test::SetUp();
        const auto pipe_size = static_cast<std::size_t>(::fcntl(m_stuck.write.get(), F_GETPIPE_SZ));
        m_big = vyro::testing::random_bytes(pipe_size + 5 * buffer, 8);
        vyro::testing::write_file(path("big"), m_big);
        m_big_source.reset(::open(path("big").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(m_big_source);
    }

    // Hands the stuck copy to `copies` and waits until its thread has it.
    void stick(file_copies& copies)
    {
        copies.copy(std::move(m_stuck.write), 0, m_big.size(), "Failed to write the pipe");
        ASSERT_TRUE(wait_for(m_stuck.read.get(), POLLIN));
    }

    pipe_ends m_stuck;
    std::string m_big;
    unique_fd m_big_source;
};

TEST_F(stuck_copy_test, the_caller_takes_the_oldest_copy_when_the_queue_is_full)
{
    file_copies copies(m_big_source.get(), 1, buffer, 1);
    stick(copies);
    copies.copy(create(path("queued")), 0, 100, "Failed to write queued");
    // The queue is full: this call does the queued copy before queueing its own.
    copies.copy(create(path("after")), 10, 50, "Failed to write after");
    EXPECT_TRUE(read(path("queued")) == m_big.substr(0, 100));
    EXPECT_EQ("", read(path("after")));

    auto drained = std::async(std::launch::async, [&] { return drain(m_stuck.read.get()); });
    copies.finish();
    EXPECT_TRUE(drained.get() == m_big);
    EXPECT_TRUE(read(path("after")) == m_big.substr(10, 50));
}

TEST_F(stuck_copy_test, going_without_finish_drops_the_queue_and_waits_for_the_copy_under_way)
{
    pipe_ends dropped;
    auto copies = std::make_unique<file_copies>(m_big_source.get(), 1, buffer);
    stick(*copies);
    copies->copy(std::move(dropped.write), 0, 10, "Failed to write the dropped pipe");

    auto gone = std::async(std::launch::async, [&] { copies.reset(); });
    // Whatever fails below, the stuck copy is let go before `gone` waits.
    struct let_go {
        int fd;
        ~let_go() { drain(fd); }
    } const release_on_exit{m_stuck.read.get()};
    // The queued copy is dropped: its file closes with nothing written.
    ASSERT_TRUE(wait_for(dropped.read.get(), POLLHUP));
    EXPECT_EQ("", drain(dropped.read.get()));
    // The copy under way ends whole before the copier is gone.
    EXPECT_TRUE(drain(m_stuck.read.get()) == m_big);
    gone.get();
}

}  // namespace
