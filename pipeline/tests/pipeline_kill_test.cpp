// SIGKILL in the middle of a depot's chain, then a restart on the same
// storage folder: for every depot kind (plain, xz, encrypted, delta) and every
// point it passes (the transfer at several offsets, decryption, decompression
// or patching, hashing, unpacking, publishing), the pipeline runs in a child
// process that is stopped exactly there and killed; a second child must then
// bring the build to UPDATE_READY with the right tree, no transfer file left,
// the right cache, and nothing written outside the storage folder. The server
// counts what it sends the second child: only the range the first one had
// not received, nothing of a transfer that had ended, and no transfer at all
// of a capsule that had passed its checks.

#include <algorithm>
#include <functional>

#include "kill_test_support.hpp"
#include "vyro/pipeline/depot_download_job.hpp"

namespace vyro::pipeline::testing {
namespace {

// Text that xz compresses well and decompresses at a measurable pace, so a
// capsule of this content spends a while inside decompression.
std::string words(std::size_t size, std::uint32_t seed)
{
    std::vector<std::string> vocabulary;
    std::uint32_t x = seed * 2654435761u + 7;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (int i = 0; i < 3000; ++i) {
        std::string word;
        const std::uint32_t length = 2 + next() % 8;
        for (std::uint32_t j = 0; j < length; ++j)
            word += static_cast<char>('a' + next() % 26);
        vocabulary.push_back(word);
    }
    std::string out;
    while (out.size() < size)
        out += vocabulary[next() % vocabulary.size()] + ' ';
    out.resize(size);
    return out;
}

enum class step { download, decrypt, decompress, patch, hash, unpack, publish, published };

const char* step_name(step s)
{
    switch (s) {
    case step::download:
        return "download";
    case step::decrypt:
        return "decrypt";
    case step::decompress:
        return "decompress";
    case step::patch:
        return "patch";
    case step::hash:
        return "hash";
    case step::unpack:
        return "unpack";
    case step::publish:
        return "publish";
    case step::published:
        return "published";
    }
    return "?";
}

// Where the first run is killed: a step of the chain, or the transfer once
// `fraction` of the served file was sent (0: right after the headers; 1: all
// but the last byte).
struct kill_point {
    step at;
    double fraction = 0;
};

struct depot_kind {
    const char* name;
    std::string depot;
    bool encrypt;
    bool delta;  // an installed build 4 to patch against
    bool plain;  // the xz form is not served: the plain capsule is fetched
    std::vector<kill_point> points;
};

std::ostream& operator<<(std::ostream& out, const depot_kind& kind) { return out << kind.name; }

class kill_test : public kill_fixture, public ::testing::WithParamInterface<depot_kind> {
protected:
    void SetUp() override
    {
        kill_fixture::SetUp();
        const auto& kind = GetParam();
        // Three small entries and one large one: unpacking stops between them,
        // decompression and patching report progress inside the large one.
        m_files = {{"a.txt", "first"}, {"b/c.txt", "second"}, {"d.bin", noise(3000, 4)}};
        if (kind.delta) {
            // Repeated noise: a delta of a few bytes against build 4, and
            // an xz form the publisher makes quickly.
            const std::string block = noise(256 * 1024, 9);
            std::string large;
            for (int i = 0; i < 6; ++i)
                large += block;
            depot_files old_files = m_files;
            old_files["large"] = large;
            make_depot(4, kind.depot, old_files);
            m_installed = publish(4, {{kind.depot, {true, {}, false, false}}});
            // Build 4 installed, its capsule in the cache: the template of
            // every case.
            ASSERT_NO_FATAL_FAILURE(install_published());
            large[1000] ^= 1;
            large[900000] ^= 1;
            m_files["large"] = large;
        } else {
            m_files["large"] = kind.plain ? noise(100000, 5) : words(1280 * 1024, 6);
        }
        make_depot(5, kind.depot, m_files);
        m_published = publish(5, {{kind.depot, {true, {}, kind.encrypt, false}}}, {},
                              kind.delta ? std::vector<std::int64_t>{4} : std::vector<std::int64_t>{});
        ASSERT_EQ(1u, m_published.depots.size());
        if (kind.plain)
            fs::remove(m_www / "depots" / "5" / (kind.depot + ".xz"));
    }

    // The path of the form the pipeline fetches first.
    std::string served_path() const
    {
        const auto& kind = GetParam();
        return served_form(kind.depot, kind.delta, kind.plain);
    }

    void run_case(const kill_point& point);

    // The partial transfer file of the served form, in the download folder.
    std::string transfer_file() const
    {
        return vyro::pipeline::depot_download_job::transfer_file_name(m_service->url(served_path()),
                                                                      m_published.depots.at(0).mac);
    }
};

void kill_test::run_case(const kill_point& point)
{
    const auto& kind = GetParam();
    const step at = point.at;
    // A root of its own, holding a copy of the prepared storage folder.
    const fs::path root = next_case_root();
    const fs::path relative_storage = fs::relative(m_storage, m_root);
    const fs::path storage = root / relative_storage;
    ASSERT_TRUE(copy_storage(storage));
    const fs_root_scope scope{root, m_root};
    std::set<std::string> outside_before;
    for (const auto& path : all_paths(root))
        if (path.rfind(relative_storage.generic_string(), 0) != 0)
            outside_before.insert(path);

    const fs::path downloads = storage / "downloads";
    const fs::path depot_folder = storage / "depots" / "5" / kind.depot;
    const std::string part = transfer_file();
    const std::string mac = m_published.depots.at(0).mac;

    // First run: stopped at the point, then killed.
    killed_run first;
    ASSERT_NO_FATAL_FAILURE(kill_first_run(at == step::download ? "" : kind.depot + ":" + step_name(at), served_path(),
                                           point.fraction, storage, part, mac, first));
    const std::uint64_t held = first.held;  // bytes of the transfer on disk when killed
    const bool verified = first.verified;   // the capsule had passed when killed
    {
        switch (at) {
        case step::download:
            EXPECT_EQ(first.stall_after, held);
            break;
        case step::publish:
        case step::published:
            // The capsule had passed: it waits as "<mac>", never to be fetched again.
            EXPECT_TRUE(verified) << ::testing::PrintToString(first.left);
            EXPECT_EQ(at == step::published, fs::exists(depot_folder));
            break;
        default:
            EXPECT_FALSE(fs::exists(depot_folder)) << "a depot folder before the capsule passed";
            break;
        }
        const auto saved = pipeline::load_depository(storage / "next.json");
        ASSERT_EQ(1, saved.depots_size());
        EXPECT_NE(updates::Depot::PRESENT, saved.depots(0).state());
    }

    // Second run on the same folder.
    ASSERT_NO_FATAL_FAILURE(run_again());

    // What the server sent this time: the missing range of the served form
    // and nothing else of the depot.
    const auto seen = depot_requests();
    for (const auto& path : seen.paths)
        EXPECT_EQ(served_path(), path) << "another form was fetched";
    if (verified) {
        EXPECT_TRUE(seen.described.empty()) << ::testing::PrintToString(seen.described);
    } else {
        EXPECT_EQ(served_size(served_path()) - held, seen.sent)
            << "held " << held << ": " << ::testing::PrintToString(seen.described);
    }

    EXPECT_EQ(m_files, file_tree(depot_folder));
    const auto saved = pipeline::load_depository(storage / "next.json");
    ASSERT_EQ(1, saved.depots_size());
    EXPECT_EQ(updates::Depot::PRESENT, saved.depots(0).state());
    // Nothing stray: no transfer file, no half-unpacked extra, only the
    // builds' depot folders, the cache exactly the finished capsules.
    EXPECT_EQ((std::set<std::string>{}), all_paths(downloads));
    std::set<std::string> expected_depots = {"5", "5/" + kind.depot};
    if (kind.delta)
        expected_depots.insert({"4", "4/" + kind.depot});
    std::set<std::string> found_depots;
    for (const auto& path : all_paths(storage / "depots"))
        if (std::count(path.begin(), path.end(), '/') < 2)
            found_depots.insert(path);
    EXPECT_EQ(expected_depots, found_depots);
    std::set<std::string> expected_cache;
    if (kind.depot != "core")
        expected_cache.insert(mac);
    if (kind.delta)
        expected_cache.insert(m_installed.depots.at(0).mac);
    EXPECT_EQ(expected_cache, all_paths(storage / "cache"));
    const std::set<std::string> known = {
        "pipeline.json", "periodic_check.json", "current.json", "next.json", "depots", "cache", "downloads"};
    for (fs::directory_iterator it(storage), end; it != end; ++it)
        EXPECT_TRUE(known.count(it->path().filename().string())) << it->path();
    std::set<std::string> outside_after;
    for (const auto& path : all_paths(root))
        if (path.rfind(relative_storage.generic_string(), 0) != 0)
            outside_after.insert(path);
    EXPECT_EQ(outside_before, outside_after);
}

TEST_P(kill_test, a_restart_after_a_kill_at_any_point_reaches_ready_fetching_only_what_is_missing)
{
    for (const kill_point& point : GetParam().points) {
        SCOPED_TRACE(std::string(step_name(point.at)) +
                     (point.at == step::download ? " at " + std::to_string(point.fraction) : std::string()));
        run_case(point);
        if (HasFatalFailure())
            return;
    }
}

const std::vector<kill_point> transfer_points = {{step::download, 0}, {step::download, 0.5}, {step::download, 1}};

std::vector<kill_point> points(std::vector<step> steps)
{
    std::vector<kill_point> out = transfer_points;
    for (const step s : steps)
        out.push_back({s, 0});
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    depot_kinds, kill_test,
    ::testing::Values(depot_kind{"plain", "core", false, false, true,
                                 points({step::hash, step::unpack, step::publish, step::published})},
                      depot_kind{"xz", "app", false, false, false,
                                 points({step::decompress, step::hash, step::unpack, step::publish, step::published})},
                      depot_kind{"encrypted", "vault", true, false, false,
                                 points({step::decrypt, step::decompress, step::hash, step::unpack, step::publish})},
                      depot_kind{"delta", "lib", false, true, false,
                                 points({step::patch, step::hash, step::unpack, step::publish})}),
    [](const ::testing::TestParamInfo<depot_kind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vyro::pipeline::testing
