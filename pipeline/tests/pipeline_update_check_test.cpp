/*
 * Runs the pipeline's update check against a test service and judges it by the statuses it
 * reports, the next build it holds and the files it leaves in storage. A test first puts the
 * stored files and served documents in place, then constructs a pipeline, starts the check and
 * waits for a final state on the recorder. The check reads a short summary first and goes on to
 * the details only if the summary doesn't already settle the outcome. A new build is announced as
 * UPDATE_AVAILABLE and, unless automatic download is off, saved as "next.json". Errors are sticky,
 * so the tests that provoke several use a new pipeline for each.
 */
#include "vyro/pipeline/pipeline.hpp"

#include <gtest/gtest.h>

#include "pipeline_test_support.hpp"
#include "vyro/kit/names.hpp"
#include "vyro/testing/eventually.hpp"

namespace vyro::pipeline::testing {
namespace {

using S = updates::Status;

// The service, the log and the scratch folders are inherited; this class adds the recorder and the
// one call that most tests here are built on.
class update_check_test : public pipeline_fixture {
protected:
    // Runs one check on a new pipeline and waits for `final_state`.
    updates::Status check_until(int final_state, pipeline* existing = nullptr)
    {
        // Declared outside the branch so that a pipeline made here lives until the wait is over.
        // It is destroyed on return: a caller that wants to look at the pipeline afterwards has to
        // pass its own.
        std::unique_ptr<pipeline> owned;
        pipeline* p = existing;
        if (p == nullptr) {
            owned = std::make_unique<pipeline>();
            p = owned.get();
        }
        // Has to be set before the check starts, or the first report, CHECKING_FOR_UPDATES, could
        // be missed by tests that compare the whole sequence.
        p->set_status_callback(m_recorder.callback());
        // EXPECT and not ASSERT, because ASSERT returns without a value and this method returns a
        // status. After a failed wait the caller therefore gets whatever `found` holds and its own
        // expectations still run.
        EXPECT_TRUE(p->check_for_updates());
        updates::Status found;
        EXPECT_TRUE(m_recorder.wait_for(final_state, &found))
            << "final state " << final_state
            << " never reported; states seen: " << ::testing::PrintToString(m_recorder.states());
        return found;
    }

    // Outlives the pipelines, which are locals of a test body or of check_until, so their callback
    // stays usable until their destructors have finished.
    status_recorder m_recorder;
};

TEST_F(update_check_test, urls_name_host_application_platform_and_channel)
{
    pipeline p;
    // The short URL is the summary's and the long one the details'; they differ only in the file
    // name.
    EXPECT_EQ(m_service->url() + "/pipeline/v1/update/quarvo6/osx/public/update.json", p.update_url_short());
    EXPECT_EQ(m_service->url() + "/pipeline/v1/update/quarvo6/osx/public/details.json", p.update_url_long());
}

TEST_F(update_check_test, installed_build_in_the_summary_ends_with_no_updates_without_fetching_details)
{
    plant_current("1234");
    // The id is written as 1234.0 on purpose: a whole number in floating-point form has to become
    // "1234", or it would not match the installed build's id.
    serve_summary(R"({"buildId": 1234.0, "version": "1.2"})");
    const auto status = check_until(S::NO_UPDATES);
    EXPECT_EQ("The build (1234) offered on this channel (public) is already installed.", status.error_message());
    // Comparing the whole sequence also shows that no other state was reported between the two.
    EXPECT_EQ((std::vector<int>{S::CHECKING_FOR_UPDATES, S::NO_UPDATES}), m_recorder.states());
    // No details are served here, so a check that went on past the summary would show up in this
    // list.
    for (const auto& request : m_service->requests())
        EXPECT_EQ(std::string::npos, request.path.find("details.json"));
    // The "already installed" outcome queues the periodic check.
    EXPECT_FALSE(pipeline().periodic_check().next_check_due_date().empty());
}

TEST_F(update_check_test, installed_build_in_the_details_ends_with_no_updates)
{
    plant_current("1234");
    // Build 99 is not the installed one, so the summary alone can't end the check. The details
    // then name 1234, and the comparison with the installed build is made again with that id.
    serve_summary(R"({"buildId": 99, "version": "1"})");
    serve_details(R"({"buildId": 1234, "version": "1", "branch": "main"})");
    const auto status = check_until(S::NO_UPDATES);
    EXPECT_EQ("The build (1234) offered on this channel (public) is already installed.", status.error_message());
}

TEST_F(update_check_test, new_build_with_automatic_download_starts_the_download)
{
    plant_current("1000");
    // Three cases in one build: "core" is free, P is locked by "undisclosed", and Q is locked only
    // because it depends on P.
    serve_build(1001, {depot("core"), depot("P", "undisclosed"), depot("Q", "", {"P"})});
    pipeline p;
    check_until(S::UPDATE_AVAILABLE, &p);
    const auto next = p.next_depository();
    EXPECT_EQ("1001", next.build_id());
    EXPECT_EQ("1.0.1001", next.version());
    EXPECT_EQ("main", next.branch());
    // ASSERT, because the lines below index the three depots.
    ASSERT_EQ(3, next.depots_size());
    EXPECT_EQ(updates::Depot::ABSENT, next.depots(0).state());
    EXPECT_EQ(updates::Depot::LOCKED, next.depots(1).state());
    EXPECT_EQ(updates::Depot::LOCKED, next.depots(2).state());
    // The download started on the same worker: "next.json" holds the build.
    EXPECT_EQ("1001", pipeline::load_depository(storage("next.json")).build_id());
    EXPECT_TRUE(log_contains("Propagating depot state to next...\n"));
}

TEST_F(update_check_test, new_build_without_automatic_download_waits_for_download_updates)
{
    serve_build(7, {depot("core")});
    updates::PeriodicCheck settings;
    settings.set_check_periodically(true);
    settings.set_interval_in_seconds(86400);
    // Turns off only the download. The check still has to find the build and report it, but must
    // leave storage alone until download_updates() is called.
    settings.set_download_automatically(false);
    pipeline p;
    p.set_check_interval(settings);
    check_until(S::UPDATE_AVAILABLE, &p);
    EXPECT_EQ("7", p.next_depository().build_id());
    // The new build is known in memory at this point and not yet on disk; the download is what
    // saves it.
    EXPECT_FALSE(fs::exists(storage("next.json")));
    // The file and the state are read straight after this call, so with nothing to fetch the work
    // has to be finished by the time it returns.
    EXPECT_TRUE(p.download_updates());
    EXPECT_EQ("7", pipeline::load_depository(storage("next.json")).build_id());
    // No depot is required: nothing to fetch, the build is ready at once.
    EXPECT_EQ(S::UPDATE_READY, p.status().state());
    // The build is already UPDATE_READY, so a second request has nothing to start and is refused.
    EXPECT_FALSE(p.download_updates());
}

TEST_F(update_check_test, details_for_the_next_build_keep_its_depot_states)
{
    // The served build has two depots, the stored one below has the same id and just one. The
    // difference shows which of the two lists the pipeline ends up with.
    serve_build(7, {depot("core"), depot("extra")});
    updates::Depository next;
    next.set_build_id("7");
    auto* present = next.add_depots();
    present->set_name("core");
    present->set_state(updates::Depot::PRESENT);
    // Saved before the pipeline is constructed, so that the check meets a next build that is
    // already known.
    ASSERT_TRUE(pipeline::save_depository(next, storage("next.json")));
    pipeline p;
    check_until(S::UPDATE_AVAILABLE, &p);
    // One depot, not two: for an id it already holds, the pipeline keeps the stored build instead
    // of replacing it with the served one. Replacing it would reset "core" to ABSENT and lose what
    // had been fetched.
    ASSERT_EQ(1, p.next_depository().depots_size());
    EXPECT_EQ(updates::Depot::PRESENT, p.next_depository().depots(0).state());
}

TEST_F(update_check_test, locks_follow_dependencies_in_any_order)
{
    // P is undisclosed, Q depends on P, R on Q, S on nothing.
    const std::vector<std::vector<std::string>> orders = {
        {"P", "Q", "R", "S"}, {"R", "Q", "P", "S"}, {"S", "R", "P", "Q"}, {"Q", "S", "R", "P"}};
    // The result must not depend on the order of the list. In R, Q, P, S the lock has to travel
    // backwards: a single pass from the front would look at R and Q before P is known to be
    // locked, and leave both ABSENT.
    for (const auto& order : orders) {
        SCOPED_TRACE(::testing::PrintToString(order));
        std::vector<nlohmann::json> depots;
        for (const auto& name : order) {
            // "missing" names no depot of the build. It must neither lock a depot, as S shows, nor
            // end the search early: R lists it before Q and still has to be locked through Q.
            if (name == "P")
                depots.push_back(depot("P", "undisclosed"));
            else if (name == "Q")
                depots.push_back(depot("Q", "", {"P"}));
            else if (name == "R")
                depots.push_back(depot("R", "", {"missing", "Q"}));
            else
                depots.push_back(depot("S", "", {"missing"}));
        }
        // Each round serves the same build id, 50, with its depots in another order.
        serve_build(50, depots);
        // The recorder is shared by the rounds, so the states of the previous one are dropped
        // first.
        m_recorder.clear();
        pipeline p;
        // With automatic download on, the first round would save build 50 as "next.json". The
        // later rounds would then keep that stored build's depots, and their own order would never
        // be tried.
        p.set_check_interval([] {
            updates::PeriodicCheck off;
            off.set_download_automatically(false);
            return off;
        }());
        check_until(S::UPDATE_AVAILABLE, &p);
        const auto next = p.next_depository();
        for (const auto& d : next.depots())
            EXPECT_EQ(d.name() == "S" ? updates::Depot::ABSENT : updates::Depot::LOCKED, d.state()) << d.name();
    }
}

TEST_F(update_check_test, depot_members_read_with_their_defaults)
{
    serve_summary(R"({"buildId": 4711, "version": "2"})");
    // The first size is 2^64 - 1, the largest unsigned 64-bit value; read through a double it
    // would be rounded. The second, 5.0, has to be taken as the integer 5. "unknown" must be
    // ignored. Depot "b" is required, so a download would fetch it, which is why it needs a
    // well-formed mac.
    serve_details(R"({"buildId": 4711, "version": "2", "branch": "b", "unknown": [1],
        "depots": [{"name": "a", "url": "u", "size": 18446744073709551615, "cipherSuite": "id-aes128-GCM",
                    "mac": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
                   {"name": "b", "url": "v", "size": 5.0, "cipherSuite": "none", "iv": "01", "key": "02",
                    "mac": "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", "required": true, "dependsOn": ["a", "c"]}]})");
    pipeline p;
    check_until(S::UPDATE_AVAILABLE, &p);
    const auto next = p.next_depository();
    ASSERT_EQ(2, next.depots_size());
    const auto& a = next.depots(0);
    EXPECT_EQ(18446744073709551615ull, a.size());
    EXPECT_EQ("id-aes128-GCM", a.cipher_suite());
    // Depot "a" leaves out iv, key, required and dependsOn; these four lines fix what an absent
    // member reads as.
    EXPECT_TRUE(a.iv().empty() && a.key().empty());
    EXPECT_FALSE(a.required());
    EXPECT_EQ(0, a.depends_on_size());
    const auto& b = next.depots(1);
    EXPECT_EQ(5u, b.size());
    EXPECT_EQ("01", b.iv());
    EXPECT_EQ("02", b.key());
    // The upper-case digits come back as they were served: the mac is accepted in either case and
    // not rewritten.
    EXPECT_EQ("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", b.mac());
    EXPECT_TRUE(b.required());
    // "c" is no depot of this build, yet the name is kept in the list of dependencies.
    EXPECT_EQ((std::vector<std::string>{"a", "c"}),
              std::vector<std::string>(b.depends_on().begin(), b.depends_on().end()));
}

// One row of the table of refused documents: what the service offers, and the error the check must
// end with.
struct error_case {
    const char* name;
    std::string summary;  // empty: no file (404)
    std::string details;  // empty: no file (404)
    int code;
    // Only the start of the message is compared, since some errors go on with the parser's own
    // words.
    std::string message_prefix;
    // Tells two rows with an empty summary apart: false leaves the file out (code 8), true serves
    // an empty body (code 600). For the details, code 700 makes the same distinction.
    bool summary_present = true;
};

// The codes follow the stage that failed: 8 for a transfer, 600 to 602 for the summary, 700 to 703
// for the details. Within a document, an empty body, a parse error and a wrong shape are told
// apart in that order, and 703 means that valid JSON could not be turned into a build.
TEST_F(update_check_test, every_unusable_document_reports_its_code_and_text)
{
    const std::string good_summary = R"({"buildId": 5, "version": "1"})";
    // 200 opening brackets and no closing one: this has to be reported as a parse error (601), not
    // as an array of the wrong shape (602).
    const std::string deep(200, '[');
    const std::string channel_url = m_service->url("/pipeline/v1/update/quarvo6/osx/public");
    // The rows for the summary serve no details, because the check ends before it asks for them;
    // the rows for the details use the good summary to get that far. 1e20 is a whole number but
    // exceeds 2^64 - 1, about 1.8e19. The depots without a mac are not required, so it is the size
    // that fails them.
    const std::vector<error_case> cases = {
        // A failed transfer names the document's URL and what the server said.
        {"summary missing", "", "", 8,
         "Failed to download update summary! (" + channel_url + "/update.json: HTTP status 404)", false},
        {"summary empty", "", "", 600, "Update summary is empty!"},
        {"summary not JSON", "\x01\x02garbage\xff", "", 601, "Exception while parsing update summary: "},
        {"summary too deep", deep, "", 601, "Exception while parsing update summary: "},
        {"summary null", "null", "", 602, "Update summary is not valid!"},
        {"summary array", "[]", "", 602, "Update summary is not valid!"},
        {"summary without version", R"({"buildId": 5})", "", 602, "Update summary is not valid!"},
        {"summary without buildId", R"({"version": "1"})", "", 602, "Update summary is not valid!"},
        {"summary buildId text", R"({"buildId": "5", "version": "1"})", "", 602, "Update summary is not valid!"},
        {"summary buildId too large", R"({"buildId": 1e20, "version": "1"})", "", 602, "Update summary is not valid!"},
        {"details missing", good_summary, "", 8,
         "Failed to download update details! (" + channel_url + "/details.json: HTTP status 404)"},
        {"details empty", good_summary, "", 700, "Update summary is empty!"},
        {"details not JSON", good_summary, "<html>", 701, "Exception while parsing update details: "},
        {"details array", good_summary, "[1]", 702, "Update summary is not valid!"},
        {"details without branch", good_summary, R"({"buildId": 5, "version": "1"})", 703,
         "Exception while unpacking update summary: "},
        {"details version number", good_summary, R"({"buildId": 5, "version": 1, "branch": "b"})", 703,
         "Exception while unpacking update summary: "},
        {"details buildId text", good_summary, R"({"buildId": "5", "version": "1", "branch": "b"})", 703,
         "Exception while unpacking update summary: "},
        {"details buildId negative", good_summary, R"({"buildId": -5, "version": "1", "branch": "b"})", 703,
         "Exception while unpacking update summary: "},
        {"details depots object", good_summary, R"({"buildId": 5, "version": "1", "branch": "b", "depots": {}})", 703,
         "Exception while unpacking update summary: "},
        {"depot not an object", good_summary, R"({"buildId": 5, "version": "1", "branch": "b", "depots": ["core"]})",
         703, "Exception while unpacking update summary: "},
        {"depot without size", good_summary,
         R"({"buildId": 5, "version": "1", "branch": "b", "depots": [{"name": "a", "url": "u", "cipherSuite": "none"}]})",
         703, "Exception while unpacking update summary: "},
        {"depot negative size", good_summary,
         R"({"buildId": 5, "version": "1", "branch": "b", "depots": [{"name": "a", "url": "u", "size": -1, "cipherSuite": "none"}]})",
         703, "Exception while unpacking update summary: "},
        {"depot dependsOn text", good_summary,
         R"({"buildId": 5, "version": "1", "branch": "b", "depots": [{"name": "a", "url": "u", "size": 1, "cipherSuite": "none", "mac": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "dependsOn": "b"}]})",
         703, "Exception while unpacking update summary: "},
        {"depot required text", good_summary,
         R"({"buildId": 5, "version": "1", "branch": "b", "depots": [{"name": "a", "url": "u", "size": 1, "cipherSuite": "none", "mac": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "required": "yes"}]})",
         703, "Exception while unpacking update summary: "},
        {"depot name with slash", good_summary,
         R"({"buildId": 5, "version": "1", "branch": "b", "depots": [{"name": "a/b", "url": "u", "size": 1, "cipherSuite": "none", "mac": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}]})",
         703, "Exception while unpacking update summary: "},
        {"depot name dot-dot", good_summary,
         R"({"buildId": 5, "version": "1", "branch": "b", "depots": [{"name": "..", "url": "u", "size": 1, "cipherSuite": "none", "mac": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}]})",
         703, "Exception while unpacking update summary: "},
        {"depot name empty", good_summary,
         R"({"buildId": 5, "version": "1", "branch": "b", "depots": [{"name": "", "url": "u", "size": 1, "cipherSuite": "none", "mac": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}]})",
         703, "Exception while unpacking update summary: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the documents of the previous row. Otherwise a row that expects a 404 could be
        // answered with a file left from the row before.
        fs::remove_all(channel_folder());
        if (c.summary_present)
            serve_summary(c.summary);
        // An empty text means no file, except in the row for code 700, which needs a file with
        // nothing in it.
        if (!c.details.empty() || c.code == 700)
            serve_details(c.details);
        m_recorder.clear();
        // A new pipeline for each row, since one that has failed refuses further checks.
        pipeline p;
        p.set_status_callback(m_recorder.callback());
        ASSERT_TRUE(p.check_for_updates());
        updates::Status error;
        ASSERT_TRUE(m_recorder.wait_for(S::UPDATER_ERROR, &error));
        EXPECT_EQ(c.code, error.error_code());
        // rfind with position 0 can match only at the start, so this is a test for the prefix.
        EXPECT_EQ(0u, error.error_message().rfind(c.message_prefix, 0)) << error.error_message();
        EXPECT_FALSE(error.has_progress());
        // An error changes neither the next build nor any file, and is sticky.
        EXPECT_TRUE(p.next_depository().build_id().empty());
        EXPECT_FALSE(fs::exists(storage("next.json")));
        EXPECT_FALSE(p.check_for_updates());
        EXPECT_EQ(S::UPDATER_ERROR, p.status().state());
    }
}

// A depot without a well-formed mac has nothing to be checked, cached or
// resumed by, and its mac never names a file. Such a depot fails the
// details (703) only when a download would fetch it, so a locked or
// unrequested one keeps no build from being ready; details refused so
// change neither the next build nor any file.
TEST_F(update_check_test, a_depot_without_a_well_formed_mac_fails_the_details_only_when_a_download_fetches_it)
{
    struct mac_case {
        const char* name;
        std::string mac;  // the JSON member, or absent when empty
        std::string message;
    };
    // The last two macs are 64 characters long, as a valid one is: "g" plus 63, and 12 characters
    // of path plus 52. A check of the length alone would let both through. The three malformed
    // macs all contain a run of 52 'a', which the search through the file names below relies on.
    const std::vector<mac_case> cases = {
        {"none", "", "Exception while unpacking update summary: depot 'core' has no mac!"},
        {"63 digits", std::string(63, 'a'),
         "Exception while unpacking update summary: depot 'core' has a mac that is not 64 hexadecimal digits!"},
        {"not hexadecimal", "g" + std::string(63, 'a'),
         "Exception while unpacking update summary: depot 'core' has a mac that is not 64 hexadecimal digits!"},
        {"a path", "../../../../" + std::string(52, 'a'),
         "Exception while unpacking update summary: depot 'core' has a mac that is not 64 hexadecimal digits!"},
    };
    // Raised before each use, so each case takes two new ids: 6 and 7, then 8 and 9, and so on. A
    // repeated id could match a stored build, whose depots would be kept instead of the served
    // ones.
    int build = 5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Either a complete JSON member with its leading comma, or nothing, so that it can be
        // appended to a depot's members in both documents below.
        const std::string mac = c.mac.empty() ? std::string() : R"(, "mac": ")" + c.mac + "\"";
        fs::remove(storage("next.json"));
        m_recorder.clear();
        serve_summary(R"({"buildId": )" + std::to_string(++build) + R"(, "version": "1"})");
        serve_details(R"({"buildId": )" + std::to_string(build) + R"(, "version": "1", "branch": "b", "depots": [
            {"name": "locked", "url": "u", "size": 1, "cipherSuite": "none", "key": "undisclosed")" +
                      mac + R"(},
            {"name": "later", "url": "u", "size": 1, "cipherSuite": "none")" +
                      mac + "}]}");
        {
            // In a scope of its own, so that this pipeline is gone before its "next.json" is
            // removed and another one starts on the same storage.
            pipeline p;
            // Ready at once in spite of the bad macs: one depot is locked and the other is not
            // required, so nothing is fetched.
            check_until(S::UPDATE_READY, &p);
            EXPECT_EQ(updates::Depot::LOCKED, p.next_depository().depots(0).state());
            EXPECT_EQ(updates::Depot::ABSENT, p.next_depository().depots(1).state());
            // The mac is kept just as it was served, malformed or absent; it is judged only when
            // the depot is to be fetched.
            EXPECT_EQ(c.mac, p.next_depository().depots(1).mac());
        }

        // The first half saved its build here. Left in place, it would be loaded by the next
        // pipeline and break the expectation that the refused details leave no file.
        fs::remove(storage("next.json"));
        m_recorder.clear();
        // Cleared so that the requests examined below belong to the refused build alone.
        m_service->clear_requests();
        serve_summary(R"({"buildId": )" + std::to_string(++build) + R"(, "version": "1"})");
        // The same bad mac, now on a depot that is required and not locked, which is what makes
        // the download want it.
        serve_details(R"({"buildId": )" + std::to_string(build) + R"(, "version": "1", "branch": "b", "depots": [
            {"name": "core", "url": "u", "size": 1, "cipherSuite": "none", "required": true)" +
                      mac + "}]}");
        pipeline p;
        const auto status = check_until(S::UPDATER_ERROR, &p);
        EXPECT_EQ(703, status.error_code());
        EXPECT_EQ(c.message, status.error_message());
        // Nothing but the channel's documents was fetched.
        for (const auto& request : m_service->requests()) {
            const std::string& path = request.path;
            // "update.json" has 11 characters and "details.json" has 12, so the comparisons look
            // at the end of the path. A request for the depot's own URL would match neither.
            EXPECT_TRUE(path.size() > 10 && (path.compare(path.size() - 11, 11, "update.json") == 0 ||
                                             path.compare(path.size() - 12, 12, "details.json") == 0))
                << path;
        }
        EXPECT_TRUE(p.next_depository().build_id().empty());
        EXPECT_FALSE(fs::exists(storage("next.json")));
        // The mac reached no file name: nothing was made from it anywhere.
        for (fs::recursive_directory_iterator it(m_root), end; it != end; ++it)
            EXPECT_EQ(std::string::npos, it->path().filename().string().find(std::string(52, 'a'))) << it->path();
    }
}

TEST_F(update_check_test, encrypted_documents_read_under_the_channel_password_and_no_secret_is_logged)
{
    const std::string password = "correct horse";
    const std::string depot_key = "00112233445566778899aabbccddeeff";
    plant_channel("public", password);
    const std::string summary = R"({"buildId": 31, "version": "3"})";
    const std::string details = R"({"buildId": 31, "version": "3", "branch": "enc", "depots": [
        {"name": "core", "url": "u", "size": 1, "cipherSuite": "id-aes128-GCM", "key": ")" +
                                depot_key + R"(", "iv": "000102030405060708090a0b",
         "mac": ")" + std::string(64, 'c') +
                                R"("}]})";
    serve_summary(encrypt_document(summary, password));
    serve_details(encrypt_document(details, password));
    // Raised before the pipeline is constructed, so that the detailed lines, the ones that
    // describe channels and depots, are written and can be searched for secrets.
    vyro::kit::logger_manager::instance().set_level(vyro::kit::log_development);
    {
        // Scoped so that it has ended, with the build saved by the automatic download, before
        // another pipeline reads the storage.
        pipeline p;
        check_until(S::UPDATE_AVAILABLE, &p);
        EXPECT_EQ("31", p.next_depository().build_id());
        EXPECT_EQ("enc", p.next_depository().branch());
        EXPECT_EQ(depot_key, p.next_depository().depots(0).key());
    }
    // The saved build is read (and logged) again by the next pipeline.
    EXPECT_EQ(depot_key, pipeline().next_depository().depots(0).key());
    // These three lines have to be in the log. Without them the search below would pass simply
    // because nothing about the channel or the depots had been logged.
    EXPECT_TRUE(log_contains("Loaded next installation configuration"));
    EXPECT_TRUE(log_contains(" Depot parsed: "));
    EXPECT_TRUE(log_contains("Loaded channel:"));
    for (const auto& entry : m_log.entries()) {
        EXPECT_EQ(std::string::npos, entry.message.find(password)) << entry.message;
        EXPECT_EQ(std::string::npos, entry.message.find(depot_key)) << entry.message;
    }
}

TEST_F(update_check_test, documents_under_another_password_are_unreadable)
{
    plant_channel("public", "right");
    {
        SCOPED_TRACE("summary");
        // The body is neither JSON nor readable with the channel's password. Both attempts have to
        // fail before the error is reported, and the message tells of both.
        serve_summary(encrypt_document(R"({"buildId": 31, "version": "3"})", "wrong"));
        const auto error = check_until(S::UPDATER_ERROR);
        EXPECT_EQ(601, error.error_code());
        EXPECT_EQ(0u, error.error_message().rfind("Exception while parsing update summary: it is not JSON, and it "
                                                  "could not be decrypted with the password of channel 'public' "
                                                  "(channel file '",
                                                  0))
            << error.error_message();
        // The document's URL, and the parser's words without raw bytes.
        EXPECT_NE(std::string::npos, error.error_message().find("/update.json): ")) << error.error_message();
        // The parser met encrypted bytes; quoting them in the message would make it invalid UTF-8.
        EXPECT_TRUE(vyro::kit::is_valid_utf8(error.error_message())) << error.error_message();
    }
    // The first half ended in UPDATER_ERROR too; its report must not be taken for the one awaited
    // next.
    m_recorder.clear();
    {
        SCOPED_TRACE("details");
        // The summary is readable this time, so the check reaches the details and fails there,
        // with 701 instead of 601.
        serve_summary(encrypt_document(R"({"buildId": 31, "version": "3"})", "right"));
        serve_details(encrypt_document(R"({"buildId": 31, "version": "3", "branch": "b"})", "wrong"));
        const auto error = check_until(S::UPDATER_ERROR);
        EXPECT_EQ(701, error.error_code());
        EXPECT_EQ(0u, error.error_message().rfind("Exception while parsing update details: it is not JSON, and it "
                                                  "could not be decrypted with the password of channel 'public' "
                                                  "(channel file '",
                                                  0))
            << error.error_message();
        // The document's URL, and the parser's words without raw bytes.
        EXPECT_NE(std::string::npos, error.error_message().find("/details.json): ")) << error.error_message();
        EXPECT_TRUE(vyro::kit::is_valid_utf8(error.error_message())) << error.error_message();
    }
}

TEST_F(update_check_test, check_is_refused_while_busy_or_failed)
{
    pipeline p;
    p.set_status_callback(m_recorder.callback());
    for (const int state : {S::CHECKING_FOR_UPDATES, S::UPDATE_DOWNLOADING, S::UPDATE_UNPACKING, S::UPDATER_ERROR}) {
        SCOPED_TRACE(state);
        // The step below starts from NO_UPDATES, so stop() first has to bring the pipeline back
        // there from the state that the previous round left.
        p.stop();
        ASSERT_TRUE(p.modify_state(S::NO_UPDATES, static_cast<S::State>(state)));
        // Counted after the state was forced, so that a report of that change is not blamed on the
        // refused check.
        const auto reports = m_recorder.reports().size();
        EXPECT_FALSE(p.check_for_updates());
        EXPECT_EQ(reports, m_recorder.reports().size());
    }
}

TEST_F(update_check_test, deleting_the_pipeline_aborts_its_transfers_without_a_report)
{
    serve_build(9, {depot("core")});
    vyro::tools::fault stalled;
    // Ten minutes. The destructor can return in time only by aborting the transfer, not by waiting
    // for it.
    stalled.stall_ms = 600000;  // far beyond the test's time limit
    m_service->add_fault("/pipeline/v1/update/quarvo6/osx/public/update.json", stalled);
    auto p = std::make_unique<pipeline>();
    p->set_status_callback(m_recorder.callback());
    ASSERT_TRUE(p->check_for_updates());
    // Makes sure that the request has reached the server. Without this wait the pipeline might be
    // deleted before there is a transfer to abort, and the test would show nothing.
    ASSERT_TRUE(vyro::testing::eventually([&] { return !m_service->requests().empty(); }));
    p = nullptr;  // returns only once the aborted transfer has ended
    // Read after the destructor has returned, so a late report would be seen here. The abort must
    // not appear as an error, neither to the callback nor in the log.
    EXPECT_EQ((std::vector<int>{S::CHECKING_FOR_UPDATES}), m_recorder.states());
    EXPECT_FALSE(m_log.contains("encountered error"));
}

}  // namespace
}  // namespace vyro::pipeline::testing
