// Many threads reading and changing the store while its writes run.

#include "settings_impl.hpp"

#include "vyro/testing/eventually.hpp"
#include "vyro/testing/scratch.hpp"

#include <boost/filesystem/fstream.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(settings_concurrency, changes_from_many_threads_all_reach_the_file)
{
    vyro::testing::user_scratch_root root;
    constexpr int threads = 4;
    constexpr int changes = 200;
    std::atomic<int> events{0};
    const boost::filesystem::path file = root.user_storage() / "settings.json";
    {
        vyro::settings::impl store(nullptr, nullptr, 2ms);
        store.set_on_change_handler([&](const vyro::protocol::settings::Event&) { ++events; });
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&store, &file, t] {
                const std::string key = "thread" + std::to_string(t);
                for (int i = 1; i <= changes; ++i) {
                    store.set_value(key, static_cast<std::uint64_t>(i));
                    EXPECT_EQ(store.int_value(key, 0), static_cast<std::uint64_t>(i));
                    store.string_value("thread0", "");
                    // Half-way, one thread waits for a write to have run, so
                    // writes surely overlap the other threads' changes.
                    if (t == 0 && i == changes / 2) {
                        EXPECT_TRUE(vyro::testing::eventually([&] { return boost::filesystem::exists(file); }));
                    }
                }
            });
        }
        for (auto& worker : workers)
            worker.join();
    }
    EXPECT_EQ(events.load(), threads * changes);

    boost::filesystem::ifstream saved_file(file);
    const auto saved = nlohmann::json::parse(saved_file);
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(saved["thread" + std::to_string(t)], changes) << t;
    // A write ran during the changes and another at least at the end.
    EXPECT_TRUE(boost::filesystem::exists(root.user_storage() / "settings.backup"));
}

}  // namespace
