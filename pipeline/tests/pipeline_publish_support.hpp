#pragma once
// Builds made by the publisher for the pipeline's end-to-end tests: depot
// folders written into the scratch root, published below the served folder,
// and the checks every such test makes once the pipeline is done (the tree
// of each depot, the cache, nothing stray in the storage folder).

#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pipeline_test_support.hpp"
#include "vyro/testing/file_tree.hpp"
#include "vyro/tools/publisher/publisher.hpp"

namespace vyro::pipeline::testing {

namespace publisher = vyro::tools::publisher;

using vyro::testing::file_tree;

// Every path below a folder (files, folders, links), relative.
inline std::set<std::string> all_paths(const fs::path& folder)
{
    std::set<std::string> out;
    if (!fs::exists(folder))
        return out;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it)
        out.insert(fs::relative(it->path(), folder).generic_string());
    return out;
}

// Bytes that do not compress: xz keeps them as they are, so sizes stay
// predictable.
inline std::string noise(std::size_t size, std::uint32_t seed)
{
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

class published_build_fixture : public pipeline_fixture {
protected:
    using depot_files = std::map<std::string, std::string>;

    void SetUp() override
    {
        pipeline_fixture::SetUp();
        m_input_root = m_root / "input";
        m_archive = m_root / "archive";
    }

    void make_depot(int build, const std::string& name, const depot_files& files)
    {
        for (const auto& [path, content] : files)
            write_file(m_input_root / std::to_string(build) / name / path, content);
    }

    // Publishes build `build` into `output` (default: the served folder),
    // naming `base_url` (default: the local update service) in its details.
    publisher::publish_result publish(int build, std::map<std::string, publisher::depot_settings> depots,
                                      std::vector<fs::path> signing_keys = {},
                                      std::vector<std::int64_t> delta_from = {}, fs::path output = {},
                                      std::string base_url = {})
    {
        publisher::publish_options options;
        options.input = m_input_root / std::to_string(build);
        options.output = output.empty() ? m_www : output;
        options.base_url = base_url.empty() ? m_service->url() : base_url;
        options.build_id = build;
        options.version = "1." + std::to_string(build);
        options.channels = {"public"};
        options.depots = std::move(depots);
        options.archive = m_archive;
        options.delta_from = std::move(delta_from);
        options.signing_keys = std::move(signing_keys);
        options.work_folder = m_root / "work";
        fs::create_directories(options.work_folder);
        return publisher::publish(options);
    }

    fs::path depot_path(int build, const std::string& name) const
    {
        return m_storage / "depots" / std::to_string(build) / name;
    }

    // Nothing but what the pipeline owns is in the storage folder, and no
    // transfer file is left but the verified capsules named in `kept` (those
    // of depots still waiting for their signature, kept for a restart) and,
    // with `cut_transfers`, transfers a failure stopped, kept for a resume
    // ("<key>.part").
    void expect_clean_storage(const std::set<std::string>& kept = {}, bool cut_transfers = false) const
    {
        std::set<std::string> stray = all_paths(m_storage / "downloads");
        for (const auto& name : kept)
            stray.erase(name);
        for (auto it = stray.begin(); cut_transfers && it != stray.end();) {
            const std::string& name = *it;
            const bool part = name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0;
            it = part ? stray.erase(it) : std::next(it);
        }
        EXPECT_TRUE(stray.empty()) << "stray transfer files: " << ::testing::PrintToString(stray);
        const std::set<std::string> known = {
            "pipeline.json", "periodic_check.json", "current.json", "next.json", "depots", "cache", "downloads"};
        for (fs::directory_iterator it(m_storage), end; it != end; ++it)
            EXPECT_TRUE(known.count(it->path().filename().string())) << it->path();
    }

    // The cache holds exactly the depots named, each under its mac.
    void expect_cache(const publisher::publish_result& published, const std::set<std::string>& cached) const
    {
        std::set<std::string> expected;
        for (const auto& depot : published.depots)
            if (cached.count(depot.name))
                expected.insert(depot.mac);
        std::set<std::string> found;
        if (fs::exists(m_storage / "cache"))
            for (fs::directory_iterator it(m_storage / "cache"), end; it != end; ++it)
                found.insert(it->path().filename().string());
        EXPECT_EQ(expected, found);
    }

    fs::path m_input_root;
    fs::path m_archive;
};

}  // namespace vyro::pipeline::testing
