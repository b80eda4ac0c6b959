// Depots behind signed URLs ("…/app?sig=…&exp=…"), against five services:
// one whose signature covers the build's folder (the policy content
// networks sign for a prefix), one that ignores the query, one whose
// signature covers the depot's exact path, and two that name their files in
// the query ("…/get?b=2&sig=…&exp=…&f=depots/2/app", and the same without a
// path), signed for the folder. Where the signature covers the forms, each
// form (delta, xz, an encrypted depot's xz) is fetched once and the ".sig"
// document with signature checking on; a service that names its files in
// the query refuses each form's suffix on the path once and serves it at
// the query's end, within 1% of the bytes of those forms; where the
// signature covers the path alone, each other form is refused at once and
// the plain form fetched once. A transfer stopped part-way resumes under a
// renewed signature.

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "pipeline_publish_support.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/tools/publisher/signer.hpp"

namespace vyro::pipeline::testing {
namespace {

using namespace std::chrono_literals;
using S = updates::Status;

enum class service_kind { folder_signed, query_ignored, path_signed, query_keyed, query_keyed_without_path };

struct signed_case {
    const char* name;
    service_kind kind;
    bool check_signatures;
};

std::ostream& operator<<(std::ostream& out, const signed_case& c) { return out << c.name; }

bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class signed_url_test : public published_build_fixture, public ::testing::WithParamInterface<signed_case> {
protected:
    void SetUp() override
    {
        published_build_fixture::SetUp();
        vyro::util::feature_flags::features::instance()->add_feature_definition("xdelta_enabled", true);
        fs::create_directories(m_root / "keys");
        publisher::generate_key_pair(2048, m_root / "keys/trusted.pem", m_root / "keys/trusted.pub");
        // The ".sig" of a depot signed for its path alone is refused like its
        // other forms: that service is used without signature checking.
        if (checks_signatures())
            write_file(m_root / "etc" / "vyro_depot_signature_check", "");
        if (GetParam().kind != service_kind::query_ignored)
            m_service->require_signatures("/depots/");
        if (query_keyed())
            m_service->serve_by_query(GetParam().kind == service_kind::query_keyed ? "/get" : "/", "f");
    }

    bool checks_signatures() const { return GetParam().check_signatures; }
    bool query_keyed() const
    {
        return GetParam().kind == service_kind::query_keyed ||
               GetParam().kind == service_kind::query_keyed_without_path;
    }

    publisher::publish_result publish_signed(int build, std::map<std::string, publisher::depot_settings> depots,
                                             std::vector<std::int64_t> delta_from = {})
    {
        auto published = publish(build, std::move(depots), {m_root / "keys/trusted.pem"}, std::move(delta_from));
        sign_details(build);
        return published;
    }

    // The served details with each depot's URL signed as the service wants:
    // what an update service does whenever it hands the details out.
    void sign_details(int build)
    {
        const fs::path details = channel_folder() / "details.json";
        auto document = nlohmann::json::parse(read_file(details));
        const std::string folder = "/depots/" + std::to_string(build) + "/";
        const std::string folder_grant = m_service->grant_signature(folder, vyro::tools::signature_scope::folder);
        for (auto& depot : document["depots"]) {
            const std::string name = depot["name"].get<std::string>();
            std::string query;
            switch (GetParam().kind) {
            case service_kind::folder_signed:
                query = folder_grant;
                break;
            case service_kind::query_ignored:
                ++m_grants;
                query = "sig=" + std::to_string(m_grants) + "&exp=" + std::to_string(1700000000 + m_grants);
                break;
            case service_kind::path_signed:
                query = m_service->grant_signature(folder + name, vyro::tools::signature_scope::exact_path);
                break;
            case service_kind::query_keyed:
            case service_kind::query_keyed_without_path:
                // The file's name last, as such services are addressed.
                query = "b=" + std::to_string(build) + "&" + folder_grant + "&f=depots/" + std::to_string(build) + "/" +
                        name;
                break;
            }
            // A renewed signature replaces the one before.
            const std::string url = depot["url"].get<std::string>();
            if (query_keyed())
                depot["url"] = m_service->url(query_endpoint()) + "?" + query;
            else
                depot["url"] = url.substr(0, url.find('?')) + "?" + query;
            m_queries[name] = query;
        }
        write_file(details, document.dump(2));
    }

    // The path a query-keyed service answers at ("" gives an address
    // without a path, "http://127.0.0.1:<port>?…").
    std::string query_endpoint() const { return GetParam().kind == service_kind::query_keyed ? "/get" : ""; }

    // The target a request for the form `file` ("/depots/3/big.xz") carries.
    std::string target_of(const std::string& file, const std::string& depot)
    {
        if (!query_keyed())
            return file + "?" + m_queries[depot];
        const std::string suffix = file.substr(file.rfind('/') + 1 + depot.size());
        return (query_endpoint().empty() ? "/" : query_endpoint()) + "?" + m_queries[depot] + suffix;
    }

    std::unique_ptr<pipeline> make_pipeline()
    {
        auto p = std::make_unique<pipeline>();
        const std::string key = read_file(m_root / "keys/trusted.pub");
        p->set_signature_keys_for_testing(key, key);
        p->set_status_callback(m_recorder.callback());
        return p;
    }

    void run_until_ready()
    {
        m_recorder.clear();
        auto p = make_pipeline();
        ASSERT_TRUE(p->check_for_updates());
        ASSERT_TRUE(m_recorder.wait_for(S::UPDATE_READY));
    }

    // "<file> <status>" of every request of a file below `folder`, sorted.
    std::vector<std::string> requests_below(const std::string& folder) const
    {
        std::vector<std::string> out;
        for (const auto& request : m_service->requests())
            if (request.file.rfind(folder, 0) == 0)
                out.push_back(request.file + " " + std::to_string(request.status));
        std::sort(out.begin(), out.end());
        return out;
    }

    // "<file> <status>" of every refused request of a file outside
    // `folder`, sorted: the forms asked for where the service has none.
    std::vector<std::string> refused_outside(const std::string& folder) const
    {
        std::vector<std::string> out;
        for (const auto& request : m_service->requests())
            if (request.file.rfind(folder, 0) != 0 && request.status >= 400)
                out.push_back(request.file + " " + std::to_string(request.status));
        std::sort(out.begin(), out.end());
        return out;
    }

    // The body bytes the service sent for files below `folder` and for
    // refused requests anywhere.
    std::uint64_t bytes_sent(const std::string& folder) const
    {
        std::uint64_t sent = 0;
        for (const auto& request : m_service->requests())
            if (request.file.rfind(folder, 0) == 0 || request.status >= 400)
                sent += request.body_bytes;
        return sent;
    }

    // Sizes of the files in the download folder whose names end in ".part".
    std::vector<std::uintmax_t> partial_sizes() const
    {
        std::vector<std::uintmax_t> out;
        const fs::path downloads = storage("downloads");
        boost::system::error_code ec;
        for (fs::directory_iterator it(downloads, ec), end; !ec && it != end; it.increment(ec))
            if (ends_with(it->path().filename().string(), ".part"))
                out.push_back(fs::file_size(it->path(), ec));
        return out;
    }

    status_recorder m_recorder;
    int m_grants = 0;
    // The query each depot's URL carries now.
    std::map<std::string, std::string> m_queries;
};

TEST_P(signed_url_test, each_form_is_fetched_once_and_a_renewed_signature_resumes)
{
    // Build 1 is installed, its "app" in the cache: the delta's source.
    const std::string base = noise(300000, 1);
    make_depot(1, "app", {{"a", base}});
    const auto one = publish_signed(1, {{"app", {true, {}, false, false}}});
    run_until_ready();
    {
        auto installed = pipeline::load_depository(storage("next.json"));
        ASSERT_TRUE(pipeline::save_depository(installed, storage("current.json")));
        fs::remove(storage("next.json"));
    }

    // Build 2: "app" patched by a small delta, "core" new, "lib" encrypted.
    std::string changed = base;
    changed[1000] ^= 1;
    const depot_files app = {{"a", changed}};
    const depot_files core = {{"c", noise(200000, 2)}, {"sub/d", "core"}};
    const depot_files lib = {{"l", noise(200000, 3)}};
    make_depot(2, "app", app);
    make_depot(2, "core", core);
    make_depot(2, "lib", lib);
    publish_signed(
        2, {{"app", {true, {}, false, false}}, {"core", {true, {}, false, false}}, {"lib", {true, {}, true, false}}},
        {1});
    m_service->clear_requests();
    run_until_ready();
    EXPECT_TRUE(app == file_tree(depot_path(2, "app"))) << "the tree of app";
    EXPECT_TRUE(core == file_tree(depot_path(2, "core"))) << "the tree of core";
    EXPECT_TRUE(lib == file_tree(depot_path(2, "lib"))) << "the tree of lib";
    const std::string delta = "/depots/2/app.delta-" + one.depots.at(0).mac;
    std::vector<std::string> expected;
    if (GetParam().kind != service_kind::path_signed) {
        expected = {delta + " 200", "/depots/2/core.xz 200", "/depots/2/lib.xz 200"};
        if (checks_signatures())
            for (const char* sig : {"/depots/2/app.sig 200", "/depots/2/core.sig 200", "/depots/2/lib.sig 200"})
                expected.push_back(sig);
        std::sort(expected.begin(), expected.end());
    } else {
        expected = {"/depots/2/app 200",     delta + " 403",      "/depots/2/app.xz 403", "/depots/2/core 200",
                    "/depots/2/core.xz 403", "/depots/2/lib 200", "/depots/2/lib.xz 403"};
        std::sort(expected.begin(), expected.end());
        // A refused form gives way at once: no cool-down ran.
        for (const auto& report : m_recorder.reports())
            EXPECT_EQ(0u, report.retry_countdown()) << report.ShortDebugString();
    }
    EXPECT_EQ(expected, requests_below("/depots/2/"));
    // A query-keyed service refuses each form's suffix on the path once; an
    // address without a path is never given one.
    std::vector<std::string> refused;
    if (GetParam().kind == service_kind::query_keyed) {
        refused = {"/get.delta-" + one.depots.at(0).mac + " 404", "/get.xz 404", "/get.xz 404"};
        if (checks_signatures())
            refused.insert(refused.end(), 3, "/get.sig 404");
        std::sort(refused.begin(), refused.end());
    }
    EXPECT_EQ(refused, refused_outside("/depots/2/"));
    if (GetParam().kind != service_kind::path_signed) {
        // Within 1% of the bytes of the forms served: the delta, not the
        // whole of "app".
        std::uint64_t best = 0;
        for (const auto& line : expected)
            best += fs::file_size(m_www / line.substr(0, line.find(' ')));
        // (A count still being made can only read low.)
        EXPECT_LE(static_cast<double>(bytes_sent("/depots/2/")), 1.01 * static_cast<double>(best));
    }

    // Build 3: its one depot's transfer is cut part-way; the run stops while
    // it waits to retry (and should it retry, the service holds the answer).
    const depot_files big = {{"b", noise(600000, 4)}};
    make_depot(3, "big", big);
    publish_signed(3, {{"big", {true, {}, false, false}}});
    const std::string form = GetParam().kind != service_kind::path_signed ? "/depots/3/big.xz" : "/depots/3/big";
    const auto served = static_cast<std::uint64_t>(fs::file_size(m_www / form));
    const std::uint64_t cut_at = served / 2;
    vyro::tools::fault cut;
    cut.cut_after = static_cast<std::int64_t>(cut_at);
    cut.times = 1;
    m_service->add_fault(form, cut);
    vyro::tools::fault hold;
    hold.hold = true;
    hold.times = 1;
    m_service->add_fault(form, hold);
    m_service->clear_requests();
    {
        m_recorder.clear();
        auto p = make_pipeline();
        ASSERT_TRUE(p->check_for_updates());
        ASSERT_TRUE(vyro::testing::eventually(
            [&] {
                const auto sizes = partial_sizes();
                return std::find(sizes.begin(), sizes.end(), cut_at) != sizes.end();
            },
            60s))
            << ::testing::PrintToString(partial_sizes());
    }
    // The signature is renewed: the old one is refused from now on.
    m_service->revoke_signatures();
    m_service->clear_faults();
    sign_details(3);
    run_until_ready();
    EXPECT_TRUE(big == file_tree(depot_path(3, "big"))) << "the tree of big";
    std::uint64_t sent = 0;
    std::vector<std::string> ranges;
    for (const auto& request : m_service->requests()) {
        if (request.file.rfind("/depots/3/big", 0) != 0 || ends_with(request.file, ".sig"))
            continue;
        sent += request.body_bytes;
        if (request.file == form && !request.range.empty()) {
            ranges.push_back(request.range);
            // Resumed under the renewed signature.
            EXPECT_EQ(target_of(form, "big"), request.target);
        }
    }
    EXPECT_LT(static_cast<double>(sent), 1.1 * static_cast<double>(served)) << "of " << served;
    EXPECT_EQ(std::vector<std::string>{"bytes=" + std::to_string(cut_at) + "-"}, ranges);
}

INSTANTIATE_TEST_SUITE_P(services, signed_url_test,
                         ::testing::Values(signed_case{"folder_signed", service_kind::folder_signed, true},
                                           signed_case{"query_ignored", service_kind::query_ignored, true},
                                           signed_case{"path_signed", service_kind::path_signed, false},
                                           signed_case{"folder_signed_unchecked", service_kind::folder_signed, false},
                                           signed_case{"query_keyed", service_kind::query_keyed, true},
                                           signed_case{"query_keyed_unchecked", service_kind::query_keyed, false},
                                           signed_case{"query_keyed_without_path",
                                                       service_kind::query_keyed_without_path, true}),
                         [](const ::testing::TestParamInfo<signed_case>& info) { return info.param.name; });

}  // namespace
}  // namespace vyro::pipeline::testing
