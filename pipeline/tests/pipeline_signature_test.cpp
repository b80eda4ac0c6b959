// Depot signatures that verify: builds signed by keys the test generated,
// trusted through the pipeline's key seam, reach UPDATE_READY; builds whose
// signatures come from any other key, or that are checked against the key of
// the other build, are rejected with 801; a rejected depot fetched again
// meets nothing of its earlier copy; an answer that is no signature
// document is a signature not fetched (802).

#include <algorithm>

#include "pipeline_publish_support.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/tools/publisher/signer.hpp"

namespace vyro::pipeline::testing {
namespace {

using S = updates::Status;

class signature_test : public published_build_fixture {
protected:
    void SetUp() override
    {
        published_build_fixture::SetUp();
        write_file(m_root / "etc" / "vyro_depot_signature_check", "");
        fs::create_directories(m_root / "keys");
        for (const char* name : {"trusted", "other"})
            publisher::generate_key_pair(2048, key(name), m_root / "keys" / (std::string(name) + ".pub"));
    }

    fs::path key(const std::string& name) const { return m_root / "keys" / (name + ".pem"); }
    std::string public_pem(const std::string& name) const { return read_file(m_root / "keys" / (name + ".pub")); }

    std::vector<std::string> signature_requests() const
    {
        std::vector<std::string> out;
        for (const auto& request : m_service->requests())
            if (request.path.size() > 4 && request.path.compare(request.path.size() - 4, 4, ".sig") == 0)
                out.push_back(request.path);
        std::sort(out.begin(), out.end());
        return out;
    }
};

struct signature_case {
    const char* name;
    std::vector<std::string> signed_by;  // in the order of the ".sig" document
    std::string current_key;             // what the pipeline trusts for the installed build
    std::string next_key;                // and for the next one
    bool verifies;
};

TEST_F(signature_test, builds_verify_only_against_the_next_builds_key)
{
    const depot_files core = {{"c", "core"}, {"bin/tool", std::string(70000, 't')}};
    const depot_files app = {{"a", std::string(200000, 'a')}};
    make_depot(5, "core", core);
    make_depot(5, "app", app);

    const std::vector<signature_case> cases = {
        {"signed by the trusted key", {"trusted"}, "other", "trusted", true},
        {"one of two signatures verifies", {"other", "trusted"}, "other", "trusted", true},
        {"signed by another key", {"other"}, "trusted", "trusted", false},
        {"trusted only for the installed build", {"trusted"}, "trusted", "other", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_www / "depots");
        fs::remove_all(m_archive);
        fs::remove_all(m_storage);
        fs::create_directories(m_storage);
        plant_channel("public");
        m_service->clear_requests();
        status_recorder recorder;

        std::vector<fs::path> keys;
        for (const auto& name : c.signed_by)
            keys.push_back(key(name));
        const auto published = publish(5, {{"core", {true, {}, false, false}}, {"app", {true, {}, true, false}}}, keys);

        {
            pipeline p;
            p.set_signature_keys_for_testing(public_pem(c.current_key), public_pem(c.next_key));
            p.set_status_callback(recorder.callback());
            ASSERT_TRUE(p.check_for_updates());
            if (c.verifies) {
                ASSERT_TRUE(recorder.wait_for(S::UPDATE_READY));
                EXPECT_EQ(core, file_tree(depot_path(5, "core")));
                EXPECT_EQ(app, file_tree(depot_path(5, "app")));
                // One signature document per depot: nothing was fetched again.
                EXPECT_EQ((std::vector<std::string>{"/depots/5/app.sig", "/depots/5/core.sig"}), signature_requests());
            } else {
                ASSERT_TRUE(recorder.wait_for(S::UPDATER_ERROR));
                const auto last = recorder.reports().back();
                EXPECT_EQ(error_depot_signature_rejected, last.error_code());
                EXPECT_NE(std::string::npos, last.error_message().find("no signature verified"))
                    << last.error_message();
                EXPECT_FALSE(fs::exists(depot_path(5, "core") / "c"));
                EXPECT_FALSE(fs::exists(depot_path(5, "app") / "a"));
            }
        }
        expect_cache(published, c.verifies ? std::set<std::string>{"app"} : std::set<std::string>{});
        // A depot whose signature check had not ended when the other one
        // failed keeps its checked capsule, never to be fetched again; one
        // still in transfer keeps what it had, to resume from.
        std::set<std::string> kept;
        if (!c.verifies)
            for (const auto& depot : published.depots)
                kept.insert(depot.mac);
        expect_clean_storage(kept, !c.verifies);
    }
}

TEST_F(signature_test, a_cache_hit_is_verified_before_it_is_unpacked)
{
    // Build 5 arrives signed by the trusted key and leaves "app" in the cache.
    // Build 6 has the same "app" but its signatures come from another key:
    // the cached copy must not be unpacked on the strength of the old check.
    const depot_files app = {{"a", "same in both builds"}};
    make_depot(5, "app", app);
    make_depot(6, "app", app);
    const auto five = publish(5, {{"app", {true, {}, false, false}}}, {key("trusted")});
    {
        status_recorder recorder;
        pipeline p;
        p.set_signature_keys_for_testing(public_pem("trusted"), public_pem("trusted"));
        p.set_status_callback(recorder.callback());
        ASSERT_TRUE(p.check_for_updates());
        ASSERT_TRUE(recorder.wait_for(S::UPDATE_READY));
    }
    expect_cache(five, {"app"});

    publish(6, {{"app", {true, {}, false, false}}}, {key("other")});
    m_service->clear_requests();
    status_recorder recorder;
    {
        pipeline p;
        p.set_signature_keys_for_testing(public_pem("trusted"), public_pem("trusted"));
        p.set_status_callback(recorder.callback());
        ASSERT_TRUE(p.check_for_updates());
        ASSERT_TRUE(recorder.wait_for(S::UPDATER_ERROR));
        EXPECT_EQ(error_depot_signature_rejected, recorder.reports().back().error_code());
    }
    EXPECT_FALSE(fs::exists(depot_path(6, "app") / "a"));
    // The untrusted entry left the cache.
    expect_cache(five, {});
    expect_clean_storage();
}

// A capsule whose signatures are all rejected (a mirror's stale ".sig") is
// fetched again uncompressed; that refetch starts while the signature job
// that rejected the first copy may still be ending, and meets nothing of
// it: its chain starts, its signature verifies, the build is ready.
TEST_F(signature_test, a_rejected_capsule_fetched_again_meets_nothing_of_its_first_copy)
{
    const depot_files app = {{"a", std::string(200000, 'a')}, {"sub/b", "bee"}};
    make_depot(5, "app", app);
    publish(5, {{"app", {true, {}, false, false}}}, {key("trusted")});
    // The first copy comes as the xz form; the plain form fetched after the
    // rejection waits until the test trusts the signing key.
    vyro::tools::fault wait;
    wait.hold = true;
    m_service->add_fault("/depots/5/app", wait);
    m_service->clear_requests();
    status_recorder recorder;
    {
        pipeline p;
        p.set_signature_keys_for_testing(public_pem("other"), public_pem("other"));
        p.set_status_callback(recorder.callback());
        ASSERT_TRUE(p.check_for_updates());
        ASSERT_TRUE(vyro::testing::eventually([&] { return m_service->held() == 1; }, std::chrono::seconds(60)))
            << ::testing::PrintToString(m_log.lines_with("depot"));
        p.set_signature_keys_for_testing(public_pem("trusted"), public_pem("trusted"));
        m_service->release_held();
        ASSERT_TRUE(recorder.wait_for(S::UPDATE_READY));
    }
    EXPECT_EQ(app, file_tree(depot_path(5, "app")));
    EXPECT_EQ(0u, m_log.count("is in use"));
    EXPECT_EQ((std::vector<std::string>{"/depots/5/app.sig", "/depots/5/app.sig"}), signature_requests());
    std::vector<std::string> depot_requests;
    for (const auto& request : m_service->requests())
        if (request.path.rfind("/depots/5/app", 0) == 0 && request.path.find(".sig") == std::string::npos)
            depot_requests.push_back(request.path + " " + std::to_string(request.status));
    EXPECT_EQ((std::vector<std::string>{"/depots/5/app.xz 200", "/depots/5/app 200"}), depot_requests);
    expect_clean_storage();
}

// A ".sig" answered with a 200 that is no signature document (an HTML
// page, as a captive portal or a misconfigured mirror sends) is a signature
// not fetched: asked for again until its fetches are used up (802), never
// judged as a document whose signatures were rejected (801).
TEST_F(signature_test, a_signature_answered_with_an_html_page_is_not_fetched_and_not_rejected)
{
    make_depot(5, "app", {{"a", "app"}});
    publish(5, {{"app", {true, {}, false, false}}}, {key("trusted")});
    vyro::tools::fault page;
    page.status = 200;
    m_service->add_fault("/depots/5/app.sig", page);
    m_service->clear_requests();
    status_recorder recorder;
    {
        pipeline p;
        p.set_signature_keys_for_testing(public_pem("trusted"), public_pem("trusted"));
        p.set_status_callback(recorder.callback());
        ASSERT_TRUE(p.check_for_updates());
        ASSERT_TRUE(recorder.wait_for(S::UPDATER_ERROR));
        const auto last = recorder.reports().back();
        EXPECT_EQ(error_depot_signature_unavailable, last.error_code()) << last.error_message();
    }
    const auto fetched = signature_requests();
    EXPECT_EQ(5u, fetched.size()) << ::testing::PrintToString(fetched);
    EXPECT_EQ(fetched.size(),
              m_log.count("is not a signature document but an HTML page: counted as a signature not fetched"));
    EXPECT_EQ(0u, m_log.count("no signature verified"));
    EXPECT_EQ(0u, m_log.count("Failed to parse the signature file"));
    EXPECT_FALSE(fs::exists(depot_path(5, "app") / "a"));
}

}  // namespace
}  // namespace vyro::pipeline::testing
