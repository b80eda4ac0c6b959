// A form asked for with its suffix ending the query ("…/a1?d=1.xz") after
// its path refused it. A service that reads no query answers there with the
// plain depot: the run refuses that answer at its first bytes (nothing of
// it fetched or kept) and falls back to its next form, which it fetches
// once. A service that names its files in the query serves the form there,
// taken whole however its first bytes are split, and an encrypted form
// (ciphertext, no magic to compare) is taken as it comes. An answer shorter
// than the form's magic is no form. One that answers every path it does not
// know with a 200 HTML page has that page refused at the path address, and
// the form, and the signature, are asked for at the query address. A
// signature asked for there that answers with the depot is a signature not
// fetched, never a rejected one.

#include <algorithm>

#include "pipeline_publish_support.hpp"
#include "vyro/pipeline/status_codes.hpp"
#include "vyro/tools/publisher/signer.hpp"

namespace vyro::pipeline::testing {
namespace {

using namespace std::chrono_literals;
using S = updates::Status;

// The service: one that reads no query ("…/depots/5/a1?d=1"), or one that
// names its files in the query ("…/get?f=depots/5/a1"), and such a one that
// answers every other path with a 200 HTML page ("…/get.xz?f=…").
enum class service { query_ignored, query_keyed, query_keyed_html };

// What the file of the first form asked for holds on the service.
enum class held { form, missing, magic_prefix, empty };

struct query_case {
    const char* name;
    service kind;
    bool delta;       // build 4 installed: the delta is asked for first
    bool encrypted;   // the depot is AES-128-GCM ciphertext
    held first_form;  // the xz form (and the delta, when asked for)
    // The answer at the query address pauses after this many bytes, so its
    // first bytes reach the run apart (-1: no pause).
    std::int64_t split_after;
    // The requests, "<target> <status>", sorted; "Q" stands for the query
    // ("d=1" or "f=depots/5/a1"), "P" for the path ("/depots/5/a1" or
    // "/get"), "M" for the installed build's mac.
    std::vector<std::string> requests;
    // The answers refused at their first bytes, by the words of the refusal.
    std::size_t not_the_form = 0;
    std::size_t too_short = 0;
};

std::ostream& operator<<(std::ostream& out, const query_case& c) { return out << c.name; }

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Bytes that compress well, so the xz form is quick to make, and many of
// them, so that an answer refused at its first bytes is told apart, by what
// the service could send, from one fetched whole: far more than the socket
// buffers between them hold.
std::string big_content()
{
    std::string out;
    const std::string line = "a line of the depot's one large file, alike in every row\n";
    while (out.size() < (24u << 20))
        out += line;
    return out;
}

class query_form_test : public published_build_fixture {
protected:
    void SetUp() override
    {
        published_build_fixture::SetUp();
        vyro::util::feature_flags::features::instance()->add_feature_definition("xdelta_enabled", true);
    }

    // Publishes build 5 (and with `delta` build 4, installed) with depot
    // "a1" of `files`, its URL as `kind` names it.
    void publish_build(service kind, bool delta, bool encrypted, const depot_files& files,
                       const std::vector<fs::path>& signing_keys = {})
    {
        m_kind = kind;
        if (kind != service::query_ignored)
            m_service->serve_by_query("/get", "f");
        if (delta) {
            depot_files old = files;
            old["old.txt"] = "gone in build 5";
            make_depot(4, "a1", old);
            m_installed = publish(4, {{"a1", {true, {}, encrypted, false}}}, signing_keys);
            run_until(S::UPDATE_READY);
            auto installed = pipeline::load_depository(storage("next.json"));
            ASSERT_TRUE(pipeline::save_depository(installed, storage("current.json")));
            fs::remove(storage("next.json"));
        }
        make_depot(5, "a1", files);
        m_published = publish(5, {{"a1", {true, {}, encrypted, false}}}, signing_keys,
                              delta ? std::vector<std::int64_t>{4} : std::vector<std::int64_t>{});
        const fs::path details = channel_folder() / "details.json";
        auto document = nlohmann::json::parse(read_file(details));
        auto& depot = document["depots"][0];
        depot["url"] = kind != service::query_ignored ? m_service->url("/get") + "?f=depots/5/a1"
                                                      : depot["url"].get<std::string>() + "?d=1";
        write_file(details, document.dump(2));
        if (kind == service::query_keyed_html) {
            vyro::tools::fault page;
            page.status = 200;
            for (const std::string& suffix : {std::string(".xz"), std::string(".sig"),
                                              delta ? ".delta-" + m_installed.depots.at(0).mac : std::string()})
                if (!suffix.empty())
                    m_service->add_fault("/get" + suffix, page);
        }
    }

    void run_until(int state)
    {
        m_recorder.clear();
        m_log.clear();
        m_service->clear_requests();
        auto p = std::make_unique<pipeline>();
        if (!m_public_key.empty())
            p->set_signature_keys_for_testing(m_public_key, m_public_key);
        p->set_status_callback(m_recorder.callback());
        ASSERT_TRUE(p->check_for_updates());
        ASSERT_TRUE(m_recorder.wait_for(state));
    }

    fs::path served(const std::string& suffix) const { return m_www / "depots" / "5" / ("a1" + suffix); }

    // The requests of build 5's depot, "<target> <status>", sorted, written
    // with the case's placeholders.
    std::vector<std::string> requests() const
    {
        const std::string query = m_kind != service::query_ignored ? "f=depots/5/a1" : "d=1";
        const std::string path = m_kind != service::query_ignored ? "/get" : "/depots/5/a1";
        std::vector<std::string> out;
        for (const auto& request : m_service->requests()) {
            if (request.file.rfind("/depots/5/", 0) != 0 && request.path.rfind("/get", 0) != 0)
                continue;
            std::string target = replace_all(request.target, query, "Q");
            target = replace_all(target, path, "P");
            if (!m_installed.depots.empty())
                target = replace_all(target, m_installed.depots.at(0).mac, "M");
            out.push_back(target + " " + std::to_string(request.status));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // The refusals logged with `text` (each is also named again as the
    // reason the depot fell back).
    std::size_t refusals(const std::string& text) const
    {
        const auto lines = m_log.lines_with(text);
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [](const std::string& line) { return line.rfind("Depot 'a1' at '", 0) == 0; }));
    }

    // What the service sent in its answers at a form's query address.
    std::vector<std::uint64_t> sent_at_query() const
    {
        std::vector<std::uint64_t> out;
        for (const auto& request : m_service->requests()) {
            const auto query = request.target.find('?');
            if (request.status == 200 && query != std::string::npos &&
                (request.target.find(".xz", query) != std::string::npos ||
                 request.target.find(".delta-", query) != std::string::npos))
                out.push_back(request.body_bytes);
        }
        return out;
    }

    service m_kind = service::query_ignored;
    publisher::publish_result m_installed;
    publisher::publish_result m_published;
    std::string m_public_key;
    status_recorder m_recorder;
};

class query_form_cases : public query_form_test, public ::testing::WithParamInterface<query_case> {};

TEST_P(query_form_cases, the_form_at_the_query_address_is_taken_or_refused_at_its_first_bytes)
{
    const auto& c = GetParam();
    depot_files files = {{"f1.txt", "one"}, {"sub/f2.bin", noise(70000, 3)}};
    // The answers refused at their first bytes are the large plain depot.
    const bool large = c.not_the_form > 0 && c.kind == service::query_ignored;
    if (large)
        files["sub/big.txt"] = big_content();
    ASSERT_NO_FATAL_FAILURE(publish_build(c.kind, c.delta, c.encrypted, files));
    const std::string delta_suffix = c.delta ? ".delta-" + m_installed.depots.at(0).mac : "";
    for (const std::string& suffix : {std::string(".xz"), delta_suffix}) {
        if (suffix.empty())
            continue;
        switch (c.first_form) {
        case held::form:
            break;
        case held::missing:
            fs::remove(served(suffix));
            break;
        case held::magic_prefix:
            write_file(served(suffix), read_file(served(suffix)).substr(0, 3));
            break;
        case held::empty:
            write_file(served(suffix), "");
            break;
        }
    }
    if (c.split_after >= 0) {
        vyro::tools::fault split;
        split.stall_after = c.split_after;
        split.stall_ms = 300;
        for (const std::string& suffix : {std::string(".xz"), delta_suffix})
            if (!suffix.empty())
                m_service->add_fault("/depots/5/a1" + suffix, split);
    }
    const std::uint64_t plain_size = fs::file_size(served(""));

    run_until(S::UPDATE_READY);
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(files == file_tree(depot_path(5, "a1")));
    EXPECT_EQ(c.requests, requests());
    EXPECT_EQ(c.not_the_form, refusals(" instead of the "));
    EXPECT_EQ(c.too_short, refusals("too few for the"));
    // Each refusal says what came; only the plain depot at the query
    // address tells of a service that does not read the query.
    const std::string came = c.kind == service::query_ignored ? "answered with the full form's capsule instead of the"
                                                              : "answered with an HTML page instead of the";
    EXPECT_EQ(c.not_the_form, refusals(came));
    EXPECT_EQ(c.kind == service::query_ignored ? c.not_the_form : 0u,
              refusals("as a service that does not read the query does"));
    if (large) {
        // What the service could send before the run let go of each such
        // answer; the depot is fetched whole once, as its plain form.
        const auto sent = sent_at_query();
        ASSERT_EQ(c.not_the_form, sent.size());
        for (const std::uint64_t bytes : sent)
            EXPECT_LT(bytes, plain_size / 2) << "of " << plain_size;
    }
    expect_clean_storage();
}

// "P" the path, "Q" the query, "M" the installed build's mac.
INSTANTIATE_TEST_SUITE_P(
    answers, query_form_cases,
    ::testing::Values(
        // The service reads no query and lacks the forms: each answer at a
        // query address is the plain depot.
        query_case{"xz_answered_with_the_plain_depot",
                   service::query_ignored,
                   false,
                   false,
                   held::missing,
                   -1,
                   {"P.xz?Q 404", "P?Q 200", "P?Q.xz 200"},
                   1},
        query_case{"delta_and_xz_answered_with_the_plain_depot",
                   service::query_ignored,
                   true,
                   false,
                   held::missing,
                   -1,
                   {"P.delta-M?Q 404", "P.xz?Q 404", "P?Q 200", "P?Q.delta-M 200", "P?Q.xz 200"},
                   2},
        // Ciphertext has no magic: the answer goes to the chain as it comes,
        // fails there and the plain form follows, as before.
        query_case{"encrypted_xz_answered_with_the_plain_depot",
                   service::query_ignored,
                   false,
                   true,
                   held::missing,
                   -1,
                   {"P.xz?Q 404", "P?Q 200", "P?Q.xz 200"}},
        // The service names its files in the query: the form is there.
        query_case{"xz_after_its_first_byte_alone",
                   service::query_keyed,
                   false,
                   false,
                   held::form,
                   1,
                   {"P.xz?Q 404", "P?Q.xz 200"}},
        query_case{"xz_after_five_bytes_of_its_magic",
                   service::query_keyed,
                   false,
                   false,
                   held::form,
                   5,
                   {"P.xz?Q 404", "P?Q.xz 200"}},
        query_case{"delta_after_its_first_byte_alone",
                   service::query_keyed,
                   true,
                   false,
                   held::form,
                   1,
                   {"P.delta-M?Q 404", "P?Q.delta-M 200"}},
        query_case{"encrypted_xz", service::query_keyed, false, true, held::form, 1, {"P.xz?Q 404", "P?Q.xz 200"}},
        // Fewer bytes than the magic, the start of it or none.
        query_case{"xz_of_three_bytes",
                   service::query_keyed,
                   false,
                   false,
                   held::magic_prefix,
                   -1,
                   {"P.xz?Q 404", "P?Q 200", "P?Q.xz 200"},
                   0,
                   1},
        query_case{"empty_xz",
                   service::query_keyed,
                   false,
                   false,
                   held::empty,
                   -1,
                   {"P.xz?Q 404", "P?Q 200", "P?Q.xz 200"},
                   0,
                   1},
        // An HTML page at the path address is not the form: the query
        // address is asked and serves it.
        query_case{"xz_at_a_path_that_answers_an_html_page",
                   service::query_keyed_html,
                   false,
                   false,
                   held::form,
                   -1,
                   {"P.xz?Q 200", "P?Q.xz 200"},
                   1},
        query_case{"delta_at_a_path_that_answers_an_html_page",
                   service::query_keyed_html,
                   true,
                   false,
                   held::form,
                   -1,
                   {"P.delta-M?Q 200", "P?Q.delta-M 200"},
                   1}),
    [](const ::testing::TestParamInfo<query_case>& info) { return std::string(info.param.name); });

// Signature checking on, the service names its files in the query and
// answers every other path with a 200 HTML page: the ".sig" at the path
// address is no signature document and is not judged as one; the query
// address serves the document, which verifies.
TEST_F(query_form_test, a_signature_at_a_path_that_answers_an_html_page_is_asked_for_at_the_query_address)
{
    fs::create_directories(m_root / "keys");
    publisher::generate_key_pair(2048, m_root / "keys/trusted.pem", m_root / "keys/trusted.pub");
    m_public_key = read_file(m_root / "keys/trusted.pub");
    write_file(m_root / "etc" / "vyro_depot_signature_check", "");
    const depot_files files = {{"f1.txt", "one"}, {"sub/f2.bin", noise(70000, 3)}};
    ASSERT_NO_FATAL_FAILURE(
        publish_build(service::query_keyed_html, false, false, files, {m_root / "keys/trusted.pem"}));

    run_until(S::UPDATE_READY);
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(files == file_tree(depot_path(5, "a1")));
    EXPECT_EQ((std::vector<std::string>{"P.sig?Q 200", "P.xz?Q 200", "P?Q.sig 200", "P?Q.xz 200"}), requests());
    EXPECT_EQ(1u, m_log.count("is not a signature document but an HTML page: asking for it with its suffix ending "
                              "the query"));
    EXPECT_EQ(0u, m_log.count("no signature verified"));
    EXPECT_EQ(0u, m_log.count("Failed to parse the signature file"));
    expect_clean_storage();
}

// Signature checking on, the service reads no query and has no ".sig": at
// its query address it sends the depot. The signature is one that cannot be
// fetched (error 802 once its fetches are used up), never one rejected, and
// none of those answers is read.
TEST_F(query_form_test, a_signature_answered_with_the_depot_is_not_fetched_and_not_rejected)
{
    fs::create_directories(m_root / "keys");
    publisher::generate_key_pair(2048, m_root / "keys/trusted.pem", m_root / "keys/trusted.pub");
    m_public_key = read_file(m_root / "keys/trusted.pub");
    write_file(m_root / "etc" / "vyro_depot_signature_check", "");
    const depot_files files = {{"f1.txt", "one"}, {"sub/big.txt", big_content()}};
    ASSERT_NO_FATAL_FAILURE(publish_build(service::query_ignored, false, false, files, {m_root / "keys/trusted.pem"}));
    fs::remove(served(".sig"));
    const std::uint64_t plain_size = fs::file_size(served(""));

    run_until(S::UPDATER_ERROR);
    if (HasFatalFailure())
        return;
    const auto last = m_recorder.reports().back();
    EXPECT_EQ(error_depot_signature_unavailable, last.error_code()) << last.error_message();
    std::size_t at_query = 0;
    for (const auto& request : m_service->requests()) {
        if (request.target.find("?d=1.sig") == std::string::npos)
            continue;
        ++at_query;
        EXPECT_LT(request.body_bytes, plain_size / 2) << "of " << plain_size;
    }
    EXPECT_LT(0u, at_query);
    EXPECT_EQ(at_query, m_log.count("is not a signature document"));
    EXPECT_EQ(0u, m_log.count("no signature verified"));
    EXPECT_FALSE(fs::exists(depot_path(5, "a1") / "f1.txt"));
}

}  // namespace
}  // namespace vyro::pipeline::testing
