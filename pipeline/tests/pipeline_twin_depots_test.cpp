// Twin depots: two depots of one build packed from one folder, so of one
// mac, whose URLs are the same, differ only in their query, or (two empty
// depots) differ only in their query too. Their capsule is one: it is
// fetched once, in whichever form the build offers (plain, xz, a delta
// against the installed build's twins), and each depot gets its own
// byte-exact tree from it, also with each twin's signature checked. Ten runs of each case from the same storage
// folder, each counting what the service sent.

#include <algorithm>

#include "pipeline_publish_support.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/tools/publisher/signer.hpp"

namespace vyro::pipeline::testing {
namespace {

using namespace std::chrono_literals;
using S = updates::Status;

enum class twins { same_url, query_differs, empty };
enum class form { plain, xz, delta };

struct twin_case {
    const char* name;
    twins kind;
    form served;
    // Signature checking on: each twin's ".sig" is fetched and checked
    // before its tree is published.
    bool signatures = false;
};

std::ostream& operator<<(std::ostream& out, const twin_case& c) { return out << c.name; }

// The details of `build` as published with one depot "a1", rewritten as an
// update service that lists a second depot "a2" of the same capsule would:
// both entries alike but for the name and (`query_differs`, `empty`) the
// query of the URL.
void add_twin(const fs::path& details, twins kind)
{
    auto document = nlohmann::json::parse(read_file(details));
    auto& depots = document["depots"];
    ASSERT_EQ(1u, depots.size());
    nlohmann::json twin = depots[0];
    twin["name"] = "a2";
    if (kind != twins::same_url) {
        const std::string url = depots[0]["url"].get<std::string>();
        depots[0]["url"] = url + "?d=1";
        twin["url"] = url + "?d=2";
    }
    depots.push_back(twin);
    write_file(details, document.dump(2));
}

class twin_depots_test : public published_build_fixture, public ::testing::WithParamInterface<twin_case> {
protected:
    void SetUp() override
    {
        published_build_fixture::SetUp();
        vyro::util::feature_flags::features::instance()->add_feature_definition("xdelta_enabled", true);
        const auto& c = GetParam();
        if (c.signatures) {
            fs::create_directories(m_root / "keys");
            publisher::generate_key_pair(2048, m_root / "keys/trusted.pem", m_root / "keys/trusted.pub");
            m_signing_keys = {m_root / "keys/trusted.pem"};
            write_file(m_root / "etc" / "vyro_depot_signature_check", "");
        }
        if (c.kind != twins::empty)
            m_files = {{"f1.txt", "one"}, {"sub/f12.bin", noise(300000, 7)}, {"sub/f13.bin", noise(70000, 8)}};
        if (c.served == form::delta) {
            // Build 4 installed with twins of its own, their capsule cached:
            // the delta's source.
            depot_files old = m_files;
            if (c.kind != twins::empty)
                old["sub/f12.bin"][5000] ^= 1;
            old["old.txt"] = "gone in build 5";
            make_depot(4, "a1", old);
            fs::create_directories(m_input_root / "4" / "a1");
            m_installed = publish(4, {{"a1", {true, {}, false, false}}}, m_signing_keys);
            add_twin(channel_folder() / "details.json", c.kind);
            run_until_ready();
            auto installed = pipeline::load_depository(storage("next.json"));
            ASSERT_TRUE(pipeline::save_depository(installed, storage("current.json")));
            fs::remove(storage("next.json"));
        }
        make_depot(5, "a1", m_files);
        fs::create_directories(m_input_root / "5" / "a1");
        m_published = publish(5, {{"a1", {true, {}, false, false}}}, m_signing_keys,
                              c.served == form::delta ? std::vector<std::int64_t>{4} : std::vector<std::int64_t>{});
        add_twin(channel_folder() / "details.json", c.kind);
        if (c.served == form::plain)
            fs::remove(m_www / "depots" / "5" / "a1.xz");
        // Every run starts from this storage folder.
        m_snapshot = m_root / "snapshot";
        copy_folder(m_storage, m_snapshot);
    }

    static void copy_folder(const fs::path& from, const fs::path& to)
    {
        fs::create_directories(to);
        for (fs::directory_iterator it(to), end; it != end; ++it)
            fs::remove_all(it->path());
        vyro::testing::child copy({"/bin/cp", "-a", from.string() + "/.", to.string()});
        ASSERT_EQ(0, copy.wait(30s));
    }

    void run_until_ready()
    {
        m_recorder.clear();
        auto p = std::make_unique<pipeline>();
        if (GetParam().signatures) {
            const std::string key = read_file(m_root / "keys/trusted.pub");
            p->set_signature_keys_for_testing(key, key);
        }
        p->set_status_callback(m_recorder.callback());
        ASSERT_TRUE(p->check_for_updates());
        ASSERT_TRUE(m_recorder.wait_for(S::UPDATE_READY));
    }

    // The one form the build is fetched in, and what the service answers
    // before it (the plain case's xz form is not there).
    // (Each twin's signature is a document of its own.)
    std::vector<std::string> expected_requests() const
    {
        std::vector<std::string> out;
        switch (GetParam().served) {
        case form::plain:
            out = {"/depots/5/a1 200", "/depots/5/a1.xz 404"};
            break;
        case form::xz:
            out = {"/depots/5/a1.xz 200"};
            break;
        case form::delta:
            out = {"/depots/5/a1.delta-" + m_installed.depots.at(0).mac + " 200"};
            break;
        }
        if (GetParam().signatures)
            out.insert(out.end(), {"/depots/5/a1.sig 200", "/depots/5/a1.sig 200"});
        std::sort(out.begin(), out.end());
        return out;
    }

    // What the service answered below `folder`, "<path> <status>" each,
    // but the answers at a form's query address: behind a query the missing
    // xz form is asked for there too ("a1?d=1.xz"), and this service, which
    // reads no query, answers with the plain depot. Those are counted in
    // `at_query`: the run must refuse each at its first bytes, not fetch it.
    std::vector<std::string> requests_below(const std::string& folder, std::size_t& at_query) const
    {
        std::vector<std::string> out;
        at_query = 0;
        for (const auto& request : m_service->requests()) {
            if (request.path.rfind(folder, 0) != 0)
                continue;
            const auto query = request.target.find('?');
            if (query != std::string::npos && request.target.find(".xz", query) != std::string::npos) {
                EXPECT_EQ(200, request.status) << request.target;
                ++at_query;
                continue;
            }
            out.push_back(request.path + " " + std::to_string(request.status));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    std::vector<fs::path> m_signing_keys;
    depot_files m_files;
    publisher::publish_result m_installed;
    publisher::publish_result m_published;
    fs::path m_snapshot;
    status_recorder m_recorder;
};

TEST_P(twin_depots_test, one_capsule_is_fetched_once_and_unpacked_for_each_twin)
{
    const std::string mac = m_published.depots.at(0).mac;
    for (int run = 1; run <= 10; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        copy_folder(m_snapshot, m_storage);
        m_service->clear_requests();
        m_log.clear();
        run_until_ready();
        if (HasFatalFailure())
            return;
        for (const char* name : {"a1", "a2"}) {
            ASSERT_TRUE(fs::is_directory(depot_path(5, name))) << name;
            EXPECT_TRUE(m_files == file_tree(depot_path(5, name))) << "the tree of " << name;
        }
        std::size_t at_query = 0;
        EXPECT_EQ(expected_requests(), requests_below("/depots/5/", at_query));
        // Only the plain case's twins behind a query ask there, once: the
        // first depot's xz form; its twin waits and fetches nothing.
        const bool asks_at_query = GetParam().served == form::plain && GetParam().kind != twins::same_url;
        EXPECT_EQ(asks_at_query ? 1u : 0u, at_query);
        // Each such answer refused at its first bytes: nothing of it fetched.
        // (The refusal's own line; the fallback names it again.)
        const auto lines = m_log.lines_with("answered with the full form's capsule instead of the xz form");
        EXPECT_EQ(at_query, static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const auto& line) {
                      return line.rfind("Depot 'a1' at '", 0) == 0;
                  })));
        const auto saved = pipeline::load_depository(storage("next.json"));
        ASSERT_EQ(2, saved.depots_size());
        for (const auto& depot : saved.depots())
            EXPECT_EQ(updates::Depot::PRESENT, depot.state()) << depot.name();
        expect_clean_storage();
        std::set<std::string> cached = {mac};
        if (GetParam().served == form::delta)
            cached.insert(m_installed.depots.at(0).mac);
        EXPECT_EQ(cached, all_paths(m_storage / "cache"));
    }
}

INSTANTIATE_TEST_SUITE_P(twins, twin_depots_test,
                         ::testing::Values(twin_case{"same_url_plain", twins::same_url, form::plain},
                                           twin_case{"same_url_xz", twins::same_url, form::xz},
                                           twin_case{"same_url_delta", twins::same_url, form::delta},
                                           twin_case{"query_differs_plain", twins::query_differs, form::plain},
                                           twin_case{"query_differs_xz", twins::query_differs, form::xz},
                                           twin_case{"query_differs_delta", twins::query_differs, form::delta},
                                           twin_case{"empty_plain", twins::empty, form::plain},
                                           twin_case{"empty_xz", twins::empty, form::xz},
                                           twin_case{"empty_delta", twins::empty, form::delta},
                                           twin_case{"query_differs_xz_signed", twins::query_differs, form::xz, true},
                                           twin_case{"query_differs_delta_signed", twins::query_differs, form::delta,
                                                     true}),
                         [](const ::testing::TestParamInfo<twin_case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vyro::pipeline::testing
