// What a user reads when a silent run fails before anything is installed:
// the last line names the document or depot, its URL and the transport's
// reason (refused, unresolvable host, HTTP status, decryption, digest,
// deadline), and the run takes no longer than the retries and cool-downs it
// logs. A channel file that is there but unusable ends the run at once,
// naming the file and why.

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "installer_run_support.hpp"
#include "vyro/kit/names.hpp"

namespace vyro::osx::testing {
namespace {

// The summary's cool-downs before its three retries (5, 10 and 20 s).
constexpr auto document_cool_downs = 35s;
// What a loaded machine may add to a run beyond the waits it must make.
constexpr auto slack = 60s;

std::string summary_path() { return "/pipeline/v1/update/quarvo6/osx/public/update.json"; }

struct reason_case {
    std::string name;
    // Prepares the case's root and server (the build is published).
    std::function<void(installer_case&)> prepare;
    // The last line must begin with this and hold each of `holds`.
    std::function<std::string(installer_case&)> begins;
    std::vector<std::string> holds;
    std::chrono::seconds at_least;
    std::chrono::seconds at_most;
};

class failure_reasons : public installer_run_test {};

// Points the depot of the published build at `leaf` beside its own URL, and
// returns the folder part of that URL.
std::string move_the_depot_to(installer_case& c, const std::string& leaf)
{
    const fs::path details = c.channel_folder() / "details.json";
    auto document = nlohmann::json::parse(read_file(details));
    const std::string url = document["depots"][0]["url"];
    const std::string folder = url.substr(0, url.rfind('/'));
    document["depots"][0]["url"] = folder + "/" + leaf;
    write_file(details, document.dump());
    return folder;
}

TEST_F(failure_reasons, the_last_line_names_the_url_and_the_cause_and_the_run_takes_what_its_retries_take)
{
    std::string stopped_url;
    const vyro::testing::held_port refused;
    const std::string nowhere = refused.url();
    std::string spaced_folder;
    std::string controls_folder;
    const std::vector<reason_case> cases = {
        {"stopped server",
         [&](installer_case& c) {
             stopped_url = c.service().url();
             c.service().stop();
         },
         [&](installer_case&) {
             return "Installation failed: error 7: Failed to download update summary! (" + stopped_url +
                    summary_path() + ": Failed to connect to 127.0.0.1 port ";
         },
         {"(Connection refused))"},
         document_cool_downs,
         document_cool_downs + slack},
        {"nothing listening",
         [&](installer_case& c) { c.channel(nowhere); },
         [&](installer_case&) {
             return "Installation failed: error 7: Failed to download update summary! (" + nowhere + summary_path() +
                    ": Failed to connect to 127.0.0.1 port ";
         },
         {"(Connection refused))"},
         document_cool_downs,
         document_cool_downs + slack},
        {"unresolvable host",
         [](installer_case& c) { c.channel("http://no-such-host.invalid"); },
         [](installer_case&) {
             return "Installation failed: error 7: Failed to download update summary! (http://no-such-host.invalid" +
                    summary_path() + ": Could not resolve host: no-such-host.invalid)";
         },
         {},
         document_cool_downs,
         document_cool_downs + slack},
        {"summary not found",
         [](installer_case& c) { fs::remove(c.channel_folder() / "update.json"); },
         [](installer_case& c) {
             return "Installation failed: error 8: Failed to download update summary! (" + c.channel_url() +
                    "/update.json: HTTP status 404)";
         },
         {},
         0s,
         slack},
        {"details not found",
         [](installer_case& c) { fs::remove(c.channel_folder() / "details.json"); },
         [](installer_case& c) {
             return "Installation failed: error 8: Failed to download update details! (" + c.channel_url() +
                    "/details.json: HTTP status 404)";
         },
         {},
         0s,
         slack},
        {"wrong channel password",
         [](installer_case& c) {
             // The next build's documents are encrypted under another password.
             c.publish(0, {}, 8, [](auto& options) { options.password = "right"; });
             c.channel(c.service().url(), "public", "wrong");
         },
         [](installer_case& c) {
             return "Installation failed: error 601: Exception while parsing update summary: it is not JSON, and it "
                    "could not be decrypted with the password of channel 'public' (channel file '" +
                    (c.storage() / "pipeline.json").string() + "'; document " + c.channel_url() + "/update.json): ";
         },
         {},
         0s,
         slack},
        {"wrong mac",
         [](installer_case& c) {
             const fs::path details = c.channel_folder() / "details.json";
             auto document = nlohmann::json::parse(read_file(details));
             document["depots"][0]["mac"] = std::string(64, '0');
             write_file(details, document.dump());
         },
         [](installer_case&) {
             return "Installation failed: error 800: Failed to process depot 'app': SHA of the depot doesn't match "
                    "mac: expected " +
                    std::string(64, '0') + ", got ";
         },
         {},
         0s,
         slack},
        {"two depots of one name",
         [](installer_case& c) {
             const fs::path details = c.channel_folder() / "details.json";
             auto document = nlohmann::json::parse(read_file(details));
             document["depots"].push_back(document["depots"][0]);
             write_file(details, document.dump());
         },
         [](installer_case&) {
             return std::string("Installation failed: error 703: Exception while unpacking update summary: depot "
                                "name 'app' appears more than once!");
         },
         {},
         0s,
         slack},
        // An address no retry can mend ends the run at once.
        {"a space in the depot's URL",
         [&](installer_case& c) { spaced_folder = move_the_depot_to(c, "my app"); },
         [&](installer_case&) { return "Installation failed: error 7: depot 'app' (" + spaced_folder + "/my app"; },
         {": URL using bad/illegal format or missing URL)"},
         0s,
         slack},
        // A server-supplied address may carry terminal controls (the 8-bit
        // CSI U+009B) and a right-to-left override: the line shows escapes.
        {"terminal controls in the depot's URL",
         [&](installer_case& c) {
             controls_folder = move_the_depot_to(c, "\xc2\x9b"
                                                    "2J\xe2\x80\xae"
                                                    "ppa.exe");
         },
         [&](installer_case&) {
             return "Installation failed: error 8: Remote server reported file not found: depot 'app' (" +
                    controls_folder + "/\\u009b2J\\u202eppa.exe";
         },
         {": HTTP status 404)"},
         0s,
         slack},
        // The channel file's channel replaces the built-in one even without
        // a host: the line says which file to mend.
        {"a channel without a host",
         [](installer_case& c) { write_file(c.storage() / "pipeline.json", R"({"currentChannel": {}})"); },
         [](installer_case& c) {
             return "Installation failed: error 7: Failed to download update summary! (/pipeline/v1/update/quarvo6/"
                    "osx//update.json: URL using bad/illegal format or missing URL; the channel file '" +
                    (c.storage() / "pipeline.json").string() + "' names no update service host (\"pipelineHost\"))";
         },
         {},
         0s,
         slack},
        {"trickle below the minimum rate",
         [](installer_case& c) {
             c.environment["QUARVO_DOWNLOAD_DEADLINE_SECONDS"] = "8";
             vyro::tools::fault trickle;
             trickle.throttle = 100;
             c.service().add_fault("/depots/7/app.xz", trickle);
             c.service().add_fault("/depots/7/app", trickle);
         },
         [](installer_case&) {
             return std::string("Installation failed: error 6: Connection timed out: depot 'app' did not arrive "
                                "within its deadline of ");
         },
         {" s (", "/depots/7/app.xz: no complete answer before the transfer's deadline)"},
         8s,
         8s + slack},
    };

    std::vector<installer_case*> runs;
    for (const auto& c : cases) {
        installer_case& one = add_case("case" + std::to_string(runs.size()));
        // Noise: the xz form is as large as the capsule, and a trickle of it
        // takes far longer than the deadline.
        one.publish(0, {{"data.bin", vyro::testing::random_bytes(20000)}});
        c.prepare(one);
        runs.push_back(&one);
    }
    const auto outcomes = run_side_by_side(runs, std::vector<std::vector<std::string>>(runs.size(), silent()),
                                           std::vector<std::vector<std::string>>(runs.size()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& outcome = outcomes[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(1, outcome.status) << outcome.error_output;
        const std::string begins = c.begins(*runs[i]);
        EXPECT_EQ(0u, outcome.last_line.rfind(begins, 0)) << "expected: " << begins << "\n" << outcome.error_output;
        for (const auto& part : c.holds)
            EXPECT_NE(std::string::npos, outcome.last_line.find(part)) << outcome.last_line;
        // The parser's words on foreign bytes, and what servers sent, are made
        // printable: nothing in the line can drive a terminal or turn text.
        EXPECT_TRUE(vyro::kit::is_valid_utf8(outcome.last_line)) << outcome.last_line;
        EXPECT_EQ(vyro::kit::printable_text(outcome.last_line), outcome.last_line);
        EXPECT_EQ(std::string::npos, outcome.last_line.find("right")) << "a password in " << outcome.last_line;
        EXPECT_EQ(std::string::npos, outcome.last_line.find("wrong")) << "a password in " << outcome.last_line;
        const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(outcome.took);
        EXPECT_GE(seconds, c.at_least) << outcome.last_line;
        EXPECT_LT(seconds, c.at_most) << outcome.last_line;
        EXPECT_EQ(0, runs[i]->installer_runs());
    }
    // The trickle took the deadline its line states, once: not once per form.
    const std::string& trickle = outcomes.back().last_line;
    const auto from = trickle.find("deadline of ");
    ASSERT_NE(std::string::npos, from) << trickle;
    const auto deadline = std::chrono::seconds(std::stoi(trickle.substr(from + 12)));
    EXPECT_GE(outcomes.back().took, deadline);
    EXPECT_LT(outcomes.back().took, deadline + slack);
    for (const auto& request : runs.back()->service().requests())
        EXPECT_NE("/depots/7/app", request.path) << "the plain form was tried after the deadline";
    // An address no retry can mend is not retried.
    for (std::size_t i = 0; i < cases.size(); ++i)
        if (cases[i].name == "a space in the depot's URL" || cases[i].name == "a channel without a host")
            EXPECT_EQ(std::string::npos, outcomes[i].error_output.find("; retry ")) << outcomes[i].error_output;
    // The 35 s before a document's failure are not silent: each retry says
    // why and how long its cool-down is.
    for (const std::size_t i : {0u, 1u, 2u}) {
        SCOPED_TRACE(cases[i].name);
        for (const std::string retry : {"; retry 1 of 3 in 5 s", "; retry 2 of 3 in 10 s", "; retry 3 of 3 in 20 s"})
            EXPECT_NE(std::string::npos, outcomes[i].error_output.find(retry)) << outcomes[i].error_output;
    }
}

TEST_F(failure_reasons, an_unusable_channel_file_ends_the_run_at_once_naming_the_file_and_why)
{
    struct channel_case {
        std::string name;
        std::function<void(installer_case&)> plant;
        std::string reason;
    };
    const std::vector<channel_case> cases = {
        {"writable by everyone", [](installer_case& c) { ::chmod((c.storage() / "pipeline.json").c_str(), 0666); },
         "it is writable by every user (mode 0666)"},
        {"not JSON", [](installer_case& c) { write_file(c.storage() / "pipeline.json", "currentChannel = public\n"); },
         "it is not JSON: "},
        {"a link",
         [](installer_case& c) {
             fs::rename(c.storage() / "pipeline.json", c.root() / "pipeline.json");
             fs::create_symlink(c.root() / "pipeline.json", c.storage() / "pipeline.json");
         },
         "it is a symbolic link"},
        {"too large",
         [](installer_case& c) {
             write_file(c.storage() / "pipeline.json",
                        R"({"currentChannel": {"name": "public"}, "padding": ")" + std::string(1u << 20, ' ') + "\"}");
         },
         "it is larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installer_case& one = add_case("channel" + std::to_string(&c - cases.data()));
        one.publish(0);
        c.plant(one);
        const auto outcome = one.run(silent());
        EXPECT_EQ(1, outcome.status) << outcome.error_output;
        EXPECT_EQ("Installation failed: error 805: Cannot use the channel file '" +
                      (one.storage() / "pipeline.json").string() + "': " + c.reason,
                  outcome.last_line.substr(0, outcome.last_line.find(c.reason) + c.reason.size()))
            << outcome.error_output;
        EXPECT_LT(outcome.took, slack);
        // Nothing was asked of the built-in channel or of the case's server
        // beyond the brand.
        for (const auto& request : one.service().requests())
            EXPECT_EQ("/brand", request.path);
        EXPECT_EQ(0, one.installer_runs());
    }
}

}  // namespace
}  // namespace vyro::osx::testing
