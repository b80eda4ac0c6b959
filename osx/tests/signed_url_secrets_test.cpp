// A depot behind a signed address (user and password, a signature and an
// expiry in its query, a fragment) failing each way a transfer fails, run
// through the program silently and on the terminal: none of the address's
// secrets reaches a line it writes (the log, the last line, the terminal's
// screens), while the lines still name the address, masked.

#include <nlohmann/json.hpp>

#include "installer_run_support.hpp"

namespace vyro::osx::testing {
namespace {

// What the details' depot address carries that no line may show.
const std::vector<std::string> secrets = {"reader-7331", "pw-7331", "sig-7331", "exp-7331", "frag-7331"};

// Makes the published depot's address a signed one, served in its plain
// form alone: the xz form's address ("…/app.xz?sig=…") is answered 404, so
// the plain capsule's path, where each failure below is set, decides the
// run.
void sign_the_depot_address(installer_case& c)
{
    ASSERT_TRUE(fs::remove(c.www() / "depots/7/app.xz")) << "the publisher made no xz form";
    const fs::path details = c.channel_folder() / "details.json";
    auto document = nlohmann::json::parse(read_file(details));
    std::string url = document["depots"][0]["url"];
    const std::string scheme = "http://";
    ASSERT_EQ(0u, url.rfind(scheme, 0)) << url;
    url.insert(scheme.size(), "reader-7331:pw-7331@");
    url += "?sig=sig-7331&exp=exp-7331#frag-7331";
    document["depots"][0]["url"] = url;
    write_file(details, document.dump());
}

std::string shown_depot_address(installer_case& c)
{
    return "http://***@" + c.service().host() + "/depots/7/app?sig=***&exp=***#***";
}

struct failure_kind {
    const char* name;
    std::function<void(installer_case&)> prepare;
};

// Each way a depot's transfer fails for good. Silent runs end by their
// stall watch where the failure is no answer; the terminal's have none and
// end by the transfer's deadline.
std::vector<failure_kind> failure_kinds()
{
    const auto answering = [](int status) {
        return [status](installer_case& c) {
            vyro::tools::fault f;
            f.status = status;
            c.service().add_fault("/depots/7/app", f);
        };
    };
    return {
        {"403 (an expired signature)", answering(403)},
        {"404", answering(404)},
        {"503 for good", answering(503)},
        {"a stall",
         [](installer_case& c) {
             vyro::tools::fault stall;
             stall.stall_after = 0;
             stall.stall_ms = 120000;
             c.service().add_fault("/depots/7/app", stall);
             c.environment["QUARVO_INSTALLER_STALL_SECONDS"] = "4";
             c.environment["QUARVO_DOWNLOAD_DEADLINE_SECONDS"] = "4";
         }},
        {"a flipped byte",
         [](installer_case& c) {
             const fs::path capsule = c.www() / "depots/7/app";
             std::string bytes = read_file(capsule);
             bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
             write_file(capsule, bytes);
         }},
        {"a cut",
         [](installer_case& c) {
             // Each answer ends after 1000 of its bytes: a retry resumes,
             // gets 1000 more and is cut again.
             vyro::tools::fault cut;
             cut.cut_after = 1000;
             c.service().add_fault("/depots/7/app", cut);
             c.environment["QUARVO_INSTALLER_STALL_SECONDS"] = "12";
             c.environment["QUARVO_DOWNLOAD_DEADLINE_SECONDS"] = "12";
         }},
    };
}

class signed_url_secrets : public installer_run_test {
protected:
    installer_case& prepared_case(const std::string& name, const failure_kind& kind)
    {
        installer_case& c = add_case(name);
        c.publish(0, {{"data.bin", vyro::testing::random_bytes(200 * 1024, 7)}});
        sign_the_depot_address(c);
        kind.prepare(c);
        return c;
    }

    // The run failed (`final_line` tells it), naming the address masked, and
    // no secret is in `texts`.
    static void expect_no_secret(installer_case& c, const run_outcome& outcome, const std::string& final_line,
                                 const std::vector<std::pair<std::string, std::string>>& texts)
    {
        EXPECT_EQ(1, outcome.status) << outcome.error_output;
        EXPECT_EQ(0u, final_line.rfind("Installation failed: error ", 0)) << outcome.error_output;
        EXPECT_NE(std::string::npos, outcome.error_output.find(shown_depot_address(c))) << outcome.error_output;
        for (const auto& [what, text] : texts)
            for (const auto& secret : secrets)
                EXPECT_EQ(std::string::npos, text.find(secret)) << secret << " in " << what << ":\n" << text;
    }
};

TEST_F(signed_url_secrets, no_line_of_a_silent_or_terminal_run_shows_them_whatever_the_failure)
{
    struct run {
        std::string name;
        installer_case* c;
        bool terminal;
        int input = -1;  // the terminal's input, open until the failure is told
        run_outcome outcome{};
    };
    std::vector<run> runs;
    for (const auto& kind : failure_kinds())
        for (const bool terminal : {false, true})
            runs.push_back({std::string(kind.name) + (terminal ? ", terminal" : ", silent"),
                            &prepared_case("case" + std::to_string(runs.size()), kind), terminal});
    for (auto& r : runs) {
        if (!r.terminal) {
            r.c->start(silent());
            continue;
        }
        r.input = r.c->start_in_terminal_and_press_enter();
        ASSERT_LE(0, r.input) << r.name << ": " << r.c->error_output();
    }
    // The terminal's error screen stays until its input ends.
    EXPECT_TRUE(vyro::testing::eventually(
        [&] {
            bool all_told = true;
            for (auto& r : runs) {
                if (r.input < 0)
                    continue;
                if (r.c->error_output().find("Installation failed: error ") == std::string::npos) {
                    all_told = false;
                    continue;
                }
                ::close(r.input);
                r.input = -1;
            }
            return all_told;
        },
        run_deadline));
    for (auto& r : runs) {
        SCOPED_TRACE(r.name);
        if (r.input >= 0)
            ::close(r.input);
        r.outcome = r.c->finish();
        expect_no_secret(*r.c, r.outcome, r.outcome.last_line,
                         {{"standard error", r.outcome.error_output},
                          {"standard output", r.outcome.output},
                          {"the last line", r.outcome.last_line}});
    }
}

}  // namespace
}  // namespace vyro::osx::testing
