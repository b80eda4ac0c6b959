// A build installed over another by silent runs: the older build's depot
// folder and cache entries are gone afterwards, also when the saved next
// build was left empty or cut in half (as a crash may leave a save that was
// not flushed).

#include <set>

#include "installer_run_support.hpp"

namespace vyro::osx::testing {
namespace {

class build_replacement : public installer_run_test {};

std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    if (fs::exists(folder))
        for (fs::directory_iterator it(folder), end; it != end; ++it)
            names.insert(it->path().filename().string());
    return names;
}

TEST_F(build_replacement, installing_build_2_over_build_1_leaves_only_build_2)
{
    enum class cut { none, zero_bytes, half };
    const std::vector<std::pair<std::string, cut>> cases = {
        {"intact", cut::none}, {"next-zero-bytes", cut::zero_bytes}, {"next-half", cut::half}};
    for (const auto& [name, how] : cases) {
        SCOPED_TRACE(name);
        installer_case& run = add_case(name);
        const auto first = run.publish(0, {{"data", "one"}}, 1);
        const auto one = run.run(silent());
        ASSERT_EQ(0, one.status) << one.error_output;
        ASSERT_TRUE(fs::exists(run.storage() / "depots/1/app/data"));
        ASSERT_EQ((std::set<std::string>{first.depots.at(0).mac}), names_in(run.storage() / "cache"));

        const fs::path next = run.storage() / "next.json";
        const std::string record = read_file(run.storage() / "current.json");
        if (how == cut::zero_bytes)
            write_file(next, "");
        else if (how == cut::half)
            write_file(next, record.substr(0, record.size() / 2));

        const auto second = run.publish(0, {{"data", "two"}}, 2);
        const auto two = run.run(silent());
        EXPECT_EQ(0, two.status) << two.error_output;
        EXPECT_EQ("Installation completed.", two.last_line) << two.error_output;
        EXPECT_EQ(2, run.installer_runs());
        EXPECT_EQ((std::set<std::string>{"2"}), names_in(run.storage() / "depots")) << two.error_output;
        EXPECT_EQ("two", read_file(run.storage() / "depots/2/app/data"));
        EXPECT_EQ((std::set<std::string>{second.depots.at(0).mac}), names_in(run.storage() / "cache"));
        // The replaced build's folder was removed, not left aside.
        EXPECT_EQ(std::set<std::string>{}, names_in(run.storage() / "downloads"));
    }
}

}  // namespace
}  // namespace vyro::osx::testing
