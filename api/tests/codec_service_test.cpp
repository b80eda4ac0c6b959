// The codec service when memory runs out around its jobs: a job that cannot
// be posted to the workers, or whose turn in its user's line for room cannot
// be, ends as failed; the jobs behind it in the line still run, and every
// job ends exactly once.
#include "codec_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "user_shares.hpp"
#include "vyro/testing/eventually.hpp"

namespace vyro::api::detail {
namespace {

using namespace std::chrono_literals;

// How each job ended: "ran", "refused" or "failed", more than once if a
// job ended twice.
class endings {
public:
    std::shared_ptr<room_job> job(const std::shared_ptr<user_account>& account, std::size_t need, int id)
    {
        auto job = std::make_shared<room_job>();
        job->account = account;
        job->bytes = 64 * 1024;
        job->need = need;
        job->work = [this, id](byte_charge) { end(id, "ran"); };
        job->refused = [this, id] { end(id, "refused"); };
        job->failed = [this, id](const char*) { end(id, "failed"); };
        return job;
    }
    std::map<int, std::string> wait_for(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, 20s, [&] { return m_ended >= count; });
        return m_how;
    }

private:
    void end(int id, const char* how)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_how[id] += m_how[id].empty() ? how : std::string(" ") + how;
        ++m_ended;
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<int, std::string> m_how;
    std::size_t m_ended = 0;
};

class codec_service_memory : public ::testing::Test {
protected:
    void TearDown() override { codec_workers::failing_posts().store(0); }

    std::shared_ptr<user_account> account(std::uint32_t uid)
    {
        return std::make_shared<user_account>(uid, m_pool, m_limits, false);
    }
    bool wait_for_waiters(std::size_t count)
    {
        return vyro::testing::eventually([&] { return m_pool->waker.waiters() == count; });
    }

    share_limits m_limits = [] {
        share_limits limits;
        limits.connections_per_user = 8;
        limits.pending_per_user = 8;
        limits.bytes_per_user = 1 << 20;
        limits.total_bytes = 1000;
        return limits;
    }();
    std::shared_ptr<share_pool> m_pool = std::make_shared<share_pool>();
};

TEST_F(codec_service_memory, a_job_that_cannot_be_posted_fails_and_the_next_runs)
{
    codec_service service(2);
    endings ended;
    const auto user = account(1001);
    codec_workers::failing_posts().store(1);
    service.post_room_job(ended.job(user, 100, 1));
    service.post_room_job(ended.job(user, 100, 2));
    EXPECT_EQ((std::map<int, std::string>{{1, "failed"}, {2, "ran"}}), ended.wait_for(2));
}

// Three jobs of one user wait in its line while another user holds the
// whole total; room comes back, and the turn given to the line cannot be
// posted. Before, that threw out of the wake, and the line, counted as
// having its turn, waited for good.
TEST_F(codec_service_memory, a_turn_that_cannot_be_posted_fails_its_job_and_the_line_goes_on)
{
    codec_service service(2);
    endings ended;
    const auto user = account(1001);
    auto blocker = byte_charge::hold(account(1002), 1000);
    ASSERT_TRUE(blocker.held());
    for (int id = 1; id <= 3; ++id)
        service.post_room_job(ended.job(user, 500, id));
    ASSERT_TRUE(wait_for_waiters(3)) << m_pool->waker.waiters() << " jobs wait in the line";

    codec_workers::failing_posts().store(1);
    blocker.reset();
    EXPECT_NO_THROW(service.wake_room_jobs());
    EXPECT_EQ((std::map<int, std::string>{{1, "failed"}, {2, "ran"}, {3, "ran"}}), ended.wait_for(3));
    EXPECT_EQ(0, codec_workers::failing_posts().load()) << "the failure was injected";
    EXPECT_TRUE(wait_for_waiters(0));
}

}  // namespace
}  // namespace vyro::api::detail
