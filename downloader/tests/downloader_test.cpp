#include "downloader_impl.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "test_support.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/testing/eventually.hpp"

namespace vyro::downloader {
namespace {

using testing::random_bytes;
using testing::recording_job;
using testing::served_folder;

constexpr download_config no_retries{{1, 1, 1}, 0};

// Opens once; every waiter then passes.
class gate {
public:
    void open()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_condition.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait(lock, [this] { return m_open; });
    }
    // False when the gate stayed shut for `timeout`.
    bool wait_for(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_condition.wait_for(lock, timeout, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_open = false;
};

class downloader_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_content = random_bytes(50000, 11);
        m_url = m_served.put("depot.bin", m_content);
    }

    std::shared_ptr<recording_job> make_job()
    {
        auto job = std::make_shared<recording_job>(no_retries);
        job->set_url(m_url);
        return job;
    }

    served_folder m_served;
    std::string m_content;
    std::string m_url;
};

TEST_F(downloader_test, runs_file_and_memory_jobs_on_its_workers)
{
    downloader_impl downloader;
    auto to_file = make_job();
    auto to_memory = make_job();
    downloader.download_to_file(to_file);
    downloader.download_to_memory(to_memory);
    // The destination is ready before the call returns.
    EXPECT_FALSE(to_file->get_tempfile_path().empty());
    EXPECT_TRUE(to_memory->get_tempfile_path().empty());
    ASSERT_TRUE(to_file->wait_done(std::chrono::seconds(10)));
    ASSERT_TRUE(to_memory->wait_done(std::chrono::seconds(10)));
    for (auto* job : {to_file.get(), to_memory.get()}) {
        EXPECT_EQ(job->result(), result::ok);
        EXPECT_EQ(job->content, m_content);
        EXPECT_NE(job->complete_thread, std::this_thread::get_id());
    }
}

TEST_F(downloader_test, null_job_is_ignored)
{
    downloader_impl downloader;
    downloader.download_to_file(nullptr);
    downloader.download_to_memory(nullptr);
    EXPECT_TRUE(m_served.service->requests().empty());
}

TEST_F(downloader_test, queue_keeps_a_dropped_job_alive_until_it_ran)
{
    downloader_impl downloader;
    auto done = std::make_shared<gate>();
    auto destroyed = std::make_shared<gate>();
    boost::filesystem::path temp;
    {
        // The deleter runs once the whole job, its file removal included,
        // is gone.
        std::shared_ptr<recording_job> job(new recording_job(no_retries), [destroyed](recording_job* p) {
            delete p;
            destroyed->open();
        });
        job->set_url(m_url);
        job->on_complete_hook = [done](int) { done->open(); };
        downloader.download_to_file(job);
        temp = job->get_tempfile_path();
    }
    ASSERT_TRUE(done->wait_for(std::chrono::seconds(20)));
    // The queue's reference was the last one: releasing it removed the file.
    ASSERT_TRUE(destroyed->wait_for(std::chrono::seconds(20)));
    EXPECT_FALSE(boost::filesystem::exists(temp));
}

TEST_F(downloader_test, four_workers_take_waiting_jobs_first_in_first_out)
{
    downloader_impl downloader;
    gate release_first;
    std::mutex order_mutex;
    std::vector<int> order;
    std::condition_variable changed;
    int blocked = 0;
    std::vector<std::shared_ptr<recording_job>> holders;
    std::vector<std::shared_ptr<gate>> releases;

    // Four jobs occupy the four workers in their completions.
    for (int i = 0; i < 4; ++i) {
        auto release = std::make_shared<gate>();
        auto job = make_job();
        job->on_complete_hook = [&, release](int) {
            {
                std::lock_guard<std::mutex> lock(order_mutex);
                ++blocked;
            }
            changed.notify_all();
            release->wait();
        };
        holders.push_back(job);
        releases.push_back(release);
        downloader.download_to_memory(job);
    }
    {
        std::unique_lock<std::mutex> lock(order_mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return blocked == 4; }));
    }

    std::vector<std::shared_ptr<recording_job>> waiting;
    for (int i = 0; i < 6; ++i) {
        auto job = make_job();
        job->on_complete_hook = [&, i](int) {
            {
                std::lock_guard<std::mutex> lock(order_mutex);
                order.push_back(i);
            }
            changed.notify_all();
        };
        waiting.push_back(job);
        downloader.download_to_memory(job);
    }
    // No fifth transfer starts while the four workers are busy: none of the
    // waiting jobs completes (this wait can only end by its deadline).
    {
        std::unique_lock<std::mutex> lock(order_mutex);
        EXPECT_FALSE(changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return !order.empty(); }));
    }
    EXPECT_EQ(m_served.service->requests().size(), 4u);

    // One free worker runs the waiting jobs one after another, in order.
    releases[0]->open();
    for (auto& job : waiting)
        ASSERT_TRUE(job->wait_done(std::chrono::seconds(10)));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    for (auto& release : releases)
        release->open();
}

TEST_F(downloader_test, worker_survives_a_throwing_completion)
{
    auto sink = std::make_shared<vyro::kit::capture_sink>();
    vyro::kit::logger_manager::instance().add_sink(sink);
    {
        downloader_impl downloader;
        auto thrower = make_job();
        thrower->on_complete_hook = [](int) { throw std::runtime_error("completion blew up"); };
        downloader.download_to_memory(thrower);
        auto next = make_job();
        downloader.download_to_memory(next);
        EXPECT_TRUE(next->wait_done(std::chrono::seconds(10)));
        EXPECT_EQ(next->result(), result::ok);
    }
    vyro::kit::logger_manager::instance().remove_sink(sink);
    int lines = 0;
    for (const auto& entry : sink->entries()) {
        if (entry.subsystem == "global" && entry.level == vyro::kit::log_error &&
            entry.message == "completion blew up\n")
            ++lines;
    }
    EXPECT_EQ(lines, 1);
}

TEST_F(downloader_test, destruction_aborts_running_and_waiting_jobs)
{
    vyro::tools::fault stall;
    stall.stall_ms = 60000;
    m_served.service->add_fault("*", stall);
    std::vector<std::shared_ptr<recording_job>> jobs;
    const auto start = std::chrono::steady_clock::now();
    {
        downloader_impl downloader;
        for (int i = 0; i < 6; ++i) {
            auto job = std::make_shared<recording_job>(download_config{{60, 60, 60}, -1});
            job->set_url(m_url);
            jobs.push_back(job);
            downloader.download_to_file(job);
        }
        // Four transfers reach the stall (the service records each request
        // before it answers), two wait in the queue.
        EXPECT_TRUE(vyro::testing::eventually([&] { return m_served.service->requests().size() == 4; },
                                              std::chrono::seconds(20)));
    }
    // Well below the 60-second stall: destruction aborted the transfers.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    for (auto& job : jobs) {
        EXPECT_EQ(job->results, std::vector<int>{result::aborted});
    }
}

TEST(downloader_instance, is_one_process_wide_service) { EXPECT_EQ(&downloader::instance(), &downloader::instance()); }

}  // namespace
}  // namespace vyro::downloader
