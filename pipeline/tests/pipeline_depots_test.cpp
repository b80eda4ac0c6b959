// The depot flow end to end: builds made by the publisher, served by the
// local update service, brought to UPDATE_READY, with the fallbacks of the
// transfer forms and the faults a server or a build can bring.

#include <sys/stat.h>

#include <map>
#include <set>

#include "pipeline_test_support.hpp"
#include "test_capsules.hpp"
#include "vyro/testing/file_tree.hpp"
#include "vyro/tools/publisher/publisher.hpp"
#include "vyro/tools/publisher/signer.hpp"
#include "vyro/tools/publisher/xz_compressor.hpp"

namespace vyro::pipeline::testing {
namespace {

using S = updates::Status;
namespace publisher = vyro::tools::publisher;

// Fills the string from a 32-bit xorshift generator with a fixed seed, so every run yields the
// same bytes. The seed must not be zero, because shifts and XORs of zero give zero again and the
// output would be constant. A size of 0 gives an empty string.
std::string noise_bytes(std::size_t size)
{
    std::string out(size, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Keeps the low 8 bits of the 32-bit state as the next byte; the full state carries over
        // to the next round.
        c = static_cast<char>(x);
    }
    return out;
}

// Files of a folder, by relative path, with their content.
const auto tree = vyro::testing::file_tree;

// Holds one build flow per test: make_depot() lays out input files, publish() turns them into
// served files under m_www, and run_until() lets a pipeline fetch them into m_storage. The
// remaining helpers read back what was requested, what state the depots reached and what is left
// on disk.
class depots_test : public pipeline_fixture {
protected:
    void SetUp() override
    {
        // The base fixture goes first, since both folders below are derived from its m_root.
        pipeline_fixture::SetUp();
        m_input_root = m_root / "input";
        m_archive = m_root / "archive";
    }

    // A depot folder of build `build` with the files given.
    void make_depot(int build, const std::string& name, const std::map<std::string, std::string>& files)
    {
        // The build number and depot name become folders, so build 5, depot "core" and path
        // "bin/tool" land in input/5/core/bin/tool. An empty map writes nothing at all.
        for (const auto& [path, content] : files)
            write_file(m_input_root / std::to_string(build) / name / path, content);
    }

    // Publishes whatever make_depot() wrote for this build, so the folders must be there first.
    // Output and archive stay the same between calls, which lets a test publish a second build
    // next to the first and name the first in delta_from. A depot that has a folder but no entry
    // in `depots` is still published, as "extra" and "lib" are in the first test.
    publisher::publish_result publish(int build, std::map<std::string, publisher::depot_settings> depots,
                                      std::vector<std::int64_t> delta_from = {})
    {
        publisher::publish_options options;
        options.input = m_input_root / std::to_string(build);
        options.output = m_www;
        options.base_url = m_service->url();
        options.build_id = build;
        // The version follows from the build number: build 5 becomes "1.5".
        options.version = "1." + std::to_string(build);
        options.channels = {"public"};
        options.depots = std::move(depots);
        options.archive = m_archive;
        options.delta_from = std::move(delta_from);
        options.work_folder = m_root / "work";
        // An existing folder is fine here, so a test may publish more than once.
        fs::create_directories(options.work_folder);
        return publisher::publish(options);
    }

    // A pipeline that checks and downloads, recording its reports.
    std::unique_ptr<pipeline> run_until(int state)
    {
        // Both callbacks are set before the check starts, so no early report is lost. The pipeline
        // is returned alive, and the caller decides when it ends. It must go before the fixture
        // does, because its callbacks write to fixture members; a local unique_ptr in the test
        // body takes care of that.
        auto p = std::make_unique<pipeline>();
        p->set_status_callback(m_recorder.callback());
        // Records each change as name and state number, such as "lib:8". The list is not cleared
        // between runs, so a test that runs two pipelines finds the changes of both in it.
        p->set_depot_callback([this](updates::Depot_Info& info) {
            std::lock_guard<std::mutex> lock(m_depot_mutex);
            m_depot_changes.push_back(info.name() + ":" + std::to_string(info.state()));
        });
        EXPECT_TRUE(p->check_for_updates());
        // An unmet expectation marks the test as failed but does not stop it, so the caller gets a
        // pipeline even if the state was not reached.
        EXPECT_TRUE(m_recorder.wait_for(state));
        return p;
    }

    std::map<std::string, int> states(const updates::Depository& build)
    {
        // The map sorts by name, so comparisons do not depend on the order of the depots in the
        // build.
        std::map<std::string, int> out;
        for (const auto& depot : build.depots())
            out[depot.name()] = depot.state();
        return out;
    }

    fs::path depot_path(int build, const std::string& name)
    {
        // For build 5 and depot "core" this is depots/5/core under the storage folder, where the
        // unpacked files are expected.
        return m_storage / "depots" / std::to_string(build) / name;
    }

    // Keeps the requests in the order the service lists them and drops those outside /depots/,
    // such as the fetch of the build details. Searching backwards from position 0 can match only
    // at the very start, which makes rfind a prefix test.
    std::vector<std::string> requested_paths()
    {
        std::vector<std::string> out;
        for (const auto& request : m_service->requests())
            if (request.path.rfind("/depots/", 0) == 0)
                out.push_back(request.path);
        return out;
    }

    // Nothing but what the pipeline owns is in the storage folder, and no
    // transfer file is left.
    void expect_clean_storage()
    {
        // The folder itself has to exist: is_empty throws on a missing path instead of returning
        // true.
        EXPECT_TRUE(fs::is_empty(m_storage / "downloads")) << "stray transfer files";
        // These are the names allowed directly in the storage folder. The loop does not descend,
        // so the content of "depots" and "cache" is left to the tests. A new file that the
        // pipeline keeps at this level must be added here.
        const std::set<std::string> known = {
            "pipeline.json", "periodic_check.json", "current.json", "next.json", "depots", "cache", "downloads"};
        for (fs::directory_iterator it(m_storage), end; it != end; ++it)
            EXPECT_TRUE(known.count(it->path().filename().string())) << it->path();
    }

    // Makes one exact path answer with the given HTTP status. Each transfer form of a depot has
    // its own path, so failing "core.xz" leaves "core" untouched.
    void serve_fault(const std::string& path, int status)
    {
        vyro::tools::fault f;
        f.status = status;
        m_service->add_fault(path, f);
    }

    fs::path m_input_root;
    fs::path m_archive;
    status_recorder m_recorder;
    // Guards m_depot_changes, which the depot callback fills while a pipeline is running; readers
    // take it too.
    std::mutex m_depot_mutex;
    std::vector<std::string> m_depot_changes;
};

TEST_F(depots_test, multi_depot_build_reaches_ready_with_its_tree_and_cache)
{
    const std::map<std::string, std::string> core = {{"manifest.json", "{}"}, {"bin/tool", std::string(70000, 't')}};
    const std::map<std::string, std::string> app = {{"app.dat", std::string(300000, 'a')}, {"doc/readme", "hi"}};
    const std::map<std::string, std::string> lib = {{"lib.so", "library"}};
    make_depot(5, "core", core);
    make_depot(5, "app", app);
    make_depot(5, "lib", lib);
    make_depot(5, "extra", {{"x", "never fetched"}});
    make_depot(5, "secret", {{"s", "locked"}});
    // The settings decide the outcome for each depot. "core" and "app" have the first flag set and
    // are fetched, and "lib" has no entry but comes along because "app" names it. "extra" has no
    // entry and nobody needs it, so it stays ABSENT, while the last flag makes "secret" LOCKED.
    const auto published = publish(5, {{"core", {true, {}, false, false}},
                                       {"app", {true, {"lib"}, true, false}},  // encrypted, needs lib
                                       {"secret", {false, {}, false, true}}});
    // The cache names its files by mac, so the macs are looked up by depot name for the checks
    // below.
    std::map<std::string, std::string> macs;
    for (const auto& depot : published.depots)
        macs[depot.name] = depot.mac;

    auto p = run_until(S::UPDATE_READY);
    const auto next = p->next_depository();
    EXPECT_EQ("5", next.build_id());
    EXPECT_EQ((std::map<std::string, int>{{"core", updates::Depot::PRESENT},
                                          {"app", updates::Depot::PRESENT},
                                          {"lib", updates::Depot::PRESENT},
                                          {"extra", updates::Depot::ABSENT},
                                          {"secret", updates::Depot::LOCKED}}),
              states(next));
    // Comparing whole maps works both ways: a missing file fails the check, and so does a file the
    // depot never held.
    EXPECT_EQ(core, tree(depot_path(5, "core")));
    EXPECT_EQ(app, tree(depot_path(5, "app")));
    EXPECT_EQ(lib, tree(depot_path(5, "lib")));
    EXPECT_FALSE(fs::exists(depot_path(5, "extra")));
    EXPECT_FALSE(fs::exists(depot_path(5, "secret")));
    // Every unpacked depot is cached under its mac, except "core".
    EXPECT_TRUE(fs::exists(m_storage / "cache" / macs["app"]));
    EXPECT_TRUE(fs::exists(m_storage / "cache" / macs["lib"]));
    EXPECT_FALSE(fs::exists(m_storage / "cache" / macs["core"]));
    // The saved build says the same.
    EXPECT_EQ(states(next), states(pipeline::load_depository(storage("next.json"))));
    // xz forms only: nothing failed, nothing was fetched twice.
    auto paths = requested_paths();
    // Sorted because the test does not fix the order in which the depots are fetched. The
    // comparison still fails on a repeated request, on a plain form, or on any request for "extra"
    // or "secret".
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ((std::vector<std::string>{"/depots/5/app.xz", "/depots/5/core.xz", "/depots/5/lib.xz"}), paths);
    // The reports: the check, then downloading, then (possibly unpacking) ready.
    const auto reported = m_recorder.states();
    // Stops the test if there are fewer than four reports, since the lines below read the first
    // three by index and then the last one.
    ASSERT_GE(reported.size(), 4u);
    EXPECT_EQ(S::CHECKING_FOR_UPDATES, reported[0]);
    EXPECT_EQ(S::UPDATE_AVAILABLE, reported[1]);
    EXPECT_EQ(S::UPDATE_DOWNLOADING, reported[2]);
    EXPECT_EQ(S::UPDATE_READY, reported.back());
    for (int state : reported)
        EXPECT_NE(S::UPDATER_ERROR, state);
    // app became present only after lib.
    {
        // State 8 is the PRESENT entry of the recorded "name:state" strings. Both entries must be
        // found before their positions are compared, since a missing one would yield the end
        // iterator and make the order meaningless.
        std::lock_guard<std::mutex> lock(m_depot_mutex);
        const auto lib_present = std::find(m_depot_changes.begin(), m_depot_changes.end(), "lib:8");
        const auto app_present = std::find(m_depot_changes.begin(), m_depot_changes.end(), "app:8");
        ASSERT_NE(m_depot_changes.end(), lib_present);
        ASSERT_NE(m_depot_changes.end(), app_present);
        EXPECT_LT(lib_present, app_present);
    }
    // The pipeline ends before its storage is inspected and before a second pipeline opens the
    // same folder.
    p.reset();
    expect_clean_storage();

    // A new pipeline finds the build ready on disk without fetching anything.
    m_service->clear_requests();
    // Without this, front() below would return the first report of the earlier pipeline.
    m_recorder.clear();
    {
        pipeline again;
        again.set_status_callback(m_recorder.callback());
        again.start();
        // Nothing waits here, so the check relies on start() having reported UPDATE_READY by the
        // time it returns.
        EXPECT_EQ(S::UPDATE_READY, m_recorder.states().front());
    }
    EXPECT_TRUE(requested_paths().empty());
}

TEST_F(depots_test, cached_depots_are_taken_from_the_cache_without_a_transfer)
{
    make_depot(5, "core", {{"c", "core"}});
    make_depot(5, "app", {{"a", "app"}});
    publish(5, {{"core", {true, {}, false, false}}, {"app", {true, {}, false, false}}});
    {
        // The block ends the first pipeline before build 6 is published, leaving its depots and
        // cache on disk for the next one.
        auto p = run_until(S::UPDATE_READY);
    }
    // The same depots in a new build: "app" is served from the cache, "core"
    // (never cached) is fetched again.
    make_depot(6, "core", {{"c", "core"}});
    // The files are the same as in build 5. As the cache is keyed by mac, the hit shows that the
    // mac follows from the depot's content and not from the build number.
    make_depot(6, "app", {{"a", "app"}});
    publish(6, {{"core", {true, {}, false, false}}, {"app", {true, {}, false, false}}});
    m_service->clear_requests();
    m_recorder.clear();
    auto p = run_until(S::UPDATE_READY);
    EXPECT_EQ((std::vector<std::string>{"/depots/6/core.xz"}), requested_paths());
    EXPECT_EQ((std::map<std::string, std::string>{{"a", "app"}}), tree(depot_path(6, "app")));
    p.reset();
    expect_clean_storage();
}

// Each suffix is appended to "/depots/2/app", so ".xz" names the compressed form and an empty
// suffix the plain capsule.
struct fallback_case {
    const char* name;
    std::vector<std::string> failing;   // suffixes answered 404
    std::vector<std::string> expected;  // suffixes fetched, in order
};

TEST_F(depots_test, transfers_fall_back_from_delta_to_xz_to_plain)
{
    // Deltas depend on this flag. It is set on the shared instance before the first pipeline of
    // the test is created.
    vyro::util::feature_flags::features::instance()->add_feature_definition("xdelta_enabled", true);
    make_depot(1, "app", {{"a", std::string(50000, 'o')}});
    const auto old_build = publish(1, {{"app", {true, {}, false, false}}});
    {
        auto p = run_until(S::UPDATE_READY);
    }
    // Build 1 is the installed one.
    {
        // Turns the finished build into the installed one by hand: its saved description moves
        // from next.json to current.json, while its unpacked folder and cached capsule stay where
        // they are. next.json must go, or build 1 would still count as the pending build.
        auto installed = pipeline::load_depository(storage("next.json"));
        ASSERT_TRUE(pipeline::save_depository(installed, storage("current.json")));
        fs::remove(storage("next.json"));
    }
    // One changed byte out of 50000, at the same length, gives build 2 a different mac while
    // nearly all of its content matches build 1.
    std::string content = std::string(50000, 'o');
    content[100] = 'n';
    make_depot(2, "app", {{"a", content}});
    publish(2, {{"app", {true, {}, false, false}}}, {1});
    // The delta is named after the mac of the old capsule it starts from, not after the old build
    // number.
    const std::string delta = ".delta-" + old_build.depots.at(0).mac;

    // The expected lists show that a 404 moves on to the next form without a second try. With the
    // delta and ".xz" failing, the requests are the delta, then "app.xz", then "app", once each.
    const std::vector<fallback_case> cases = {
        {"delta works", {}, {delta}},
        {"delta missing", {delta}, {delta, ".xz"}},
        {"delta and xz missing", {delta, ".xz"}, {delta, ".xz", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Brings every case back to the same start. A leftover folder or next.json would let the
        // pipeline find build 2 already on disk, and faults or requests of the previous case would
        // blur the result. Together with the cache cleanup at the end of the loop, which spares
        // the capsule of build 1, this forces a real transfer each time.
        fs::remove_all(m_storage / "depots" / "2");
        fs::remove(storage("next.json"));
        m_service->clear_faults();
        m_service->clear_requests();
        m_recorder.clear();
        for (const auto& suffix : c.failing)
            serve_fault("/depots/2/app" + suffix, 404);
        auto p = run_until(S::UPDATE_READY);
        std::vector<std::string> expected;
        for (const auto& suffix : c.expected)
            expected.push_back("/depots/2/app" + suffix);
        EXPECT_EQ(expected, requested_paths());
        EXPECT_EQ((std::map<std::string, std::string>{{"a", content}}), tree(depot_path(2, "app")));
        p.reset();
        expect_clean_storage();
        // The new capsule is cached: drop it so that the next case fetches.
        for (fs::directory_iterator it(m_storage / "cache"), end; it != end; ++it)
            if (it->path().filename() != old_build.depots.at(0).mac)
                fs::remove(it->path());
    }
}

using vyro::pipeline::test_capsules::capsule_from;

TEST_F(depots_test, transient_server_faults_are_outlasted)
{
    // Cuts, error pages and an ignored range: each transfer is retried once
    // (after its cool-down) and the build still arrives whole.
    make_depot(5, "core", {{"c", std::string(400000, 'c')}});
    make_depot(5, "app", {{"a", std::string(400000, 'a')}});
    make_depot(5, "lib", {{"l", std::string(400000, 'l')}});
    publish(5, {{"core", {true, {}, false, false}}, {"app", {true, {"lib"}, true, false}}});
    vyro::tools::fault cut;
    cut.cut_after = 1000;
    cut.times = 1;
    m_service->add_fault("/depots/5/core.xz", cut);
    // One 503 answer, after which the fault is used up and the real file is served.
    vyro::tools::fault page;
    page.status = 503;
    page.times = 1;
    m_service->add_fault("/depots/5/app.xz", page);
    m_service->add_fault("/depots/5/lib.xz", cut);
    vyro::tools::fault whole;
    whole.ignore_range = true;
    whole.times = 1;
    m_service->add_fault("/depots/5/lib.xz", whole);
    auto p = run_until(S::UPDATE_READY);
    // Reading back all 400000 bytes shows that a retried transfer neither lost nor doubled a part.
    EXPECT_EQ(std::string(400000, 'c'), read_file(depot_path(5, "core") / "c"));
    EXPECT_EQ(std::string(400000, 'a'), read_file(depot_path(5, "app") / "a"));
    EXPECT_EQ(std::string(400000, 'l'), read_file(depot_path(5, "lib") / "l"));
    // The waits were reported as countdowns with the error being retried.
    bool countdown = false;
    // One and the same report has to carry both a positive countdown and an error code; finding
    // them in separate reports does not count.
    for (const auto& report : m_recorder.reports())
        countdown = countdown || (report.retry_countdown() > 0 && report.error_code() != 0);
    EXPECT_TRUE(countdown);
    p.reset();
    expect_clean_storage();
}

// One way for a build to fail for good. `prepare` spoils the served files, `message` is what the
// error text must begin with, and `served` is what it must end with.
struct terminal_case {
    const char* name;
    std::function<void()> prepare;
    int code;
    std::string message;
    // How the message ends, when it names what served the bytes.
    std::string served = {};
};

TEST_F(depots_test, every_terminal_failure_ends_in_a_report_and_leaves_nothing_behind)
{
    make_depot(5, "core", {{"c", "the core"}});
    const auto published = publish(5, {{"core", {true, {}, false, false}}});
    const fs::path served = m_www / "depots" / "5";
    // The genuine files are kept in memory because the cases delete or overwrite them, and the
    // loop writes them back before each case.
    const std::string plain = read_file(served / "core");
    const std::string xz = read_file(served / "core.xz");
    const std::string details = read_file(channel_folder() / "details.json");
    const std::string mac = published.depots.at(0).mac;

    // A hostile capsule whose digest matches what the details announce.
    const std::string hostile =
        capsule_from(nlohmann::json::array({{{"name", "../../../../escape"}, {"mode", 420}}}), {"owned"});
    // Announces the digest and size of the altered capsule, so those two checks pass and the
    // failure has to come from unpacking it. The xz form is removed because it still holds the
    // genuine capsule. Four levels up from depots/5/core is the parent of the storage folder,
    // which is where the entry name points.
    auto serve_hostile = [&] {
        write_file(served / "core", hostile);
        fs::remove(served / "core.xz");
        auto document = nlohmann::json::parse(details);
        document["depots"][0]["mac"] = hex_sha256(hostile);
        document["depots"][0]["size"] = hostile.size();
        serve_details(document.dump());
    };
    // Missing and forbidden files produce the same message, so the code, 8 or 9, is what tells
    // them apart. The lambdas refer to the locals above and are valid only inside this test.
    const std::vector<terminal_case> cases = {
        {"missing",
         [&] {
             fs::remove(served / "core");
             fs::remove(served / "core.xz");
         },
         8, "Remote server reported file not found"},
        {"forbidden",
         [&] {
             serve_fault("/depots/5/core", 403);
             serve_fault("/depots/5/core.xz", 403);
         },
         9, "Remote server reported file not found"},
        {"wrong mac",
         [&] {
             // As long as the capsule, but not it.
             std::string other = plain;
             // Flipping the lowest bit of the last byte keeps the length, so the size limit is not
             // touched and only the digest can differ. The unreadable xz form makes the pipeline
             // go on to the plain one, which is why the message names the full form.
             other.back() ^= 1;
             write_file(served / "core", other);
             write_file(served / "core.xz", "not xz");
         },
         error_depot_processing, "Failed to process depot 'core': SHA of the depot doesn't match mac",
         " (full form from " + m_service->url() + "/depots/5/core)"},
        {"hostile capsule", serve_hostile, error_depot_processing,
         "Failed to process depot 'core': ", " (full form from " + m_service->url() + "/depots/5/core)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the previous case, including its saved next.json, before `prepare` runs. In the
        // other order the restored files would wipe out the new fault.
        m_service->clear_faults();
        write_file(served / "core", plain);
        write_file(served / "core.xz", xz);
        serve_details(details);
        fs::remove(storage("next.json"));
        m_recorder.clear();
        c.prepare();
        {
            pipeline p;
            p.set_status_callback(m_recorder.callback());
            EXPECT_TRUE(p.check_for_updates());
            // Ends the whole test if the error never arrives, because the checks below would then
            // look at the wrong report.
            ASSERT_TRUE(m_recorder.wait_for(S::UPDATER_ERROR));
            const auto last = m_recorder.reports().back();
            EXPECT_EQ(S::UPDATER_ERROR, last.state());
            EXPECT_EQ(c.code, last.error_code());
            // A match at position 0 means that the message begins with the expected text; what
            // follows may vary.
            EXPECT_EQ(0u, last.error_message().rfind(c.message, 0)) << last.error_message();
            // Compares the tail of the message. The size is checked first so that the start
            // position cannot wrap around, and an empty `served` matches every message.
            const std::string& message = last.error_message();
            EXPECT_TRUE(message.size() >= c.served.size() &&
                        message.compare(message.size() - c.served.size(), c.served.size(), c.served) == 0)
                << message;
            // A failed depot ends up REQUESTED again, not in a half-way state such as DOWNLOADING.
            EXPECT_EQ(updates::Depot::REQUESTED, p.next_depository().depots(0).state());
        }
        expect_clean_storage();
        EXPECT_FALSE(fs::exists(m_storage / "depots" / "5" / "core"));
        // The capsule entry must not have been written outside the depot folder, so two levels
        // above it are looked at.
        EXPECT_FALSE(fs::exists(m_root / "escape"));
        EXPECT_FALSE(fs::exists(m_root.parent_path() / "escape"));
        // Nothing of a failed depot stays in the cache.
        EXPECT_TRUE(!fs::exists(m_storage / "cache") || fs::is_empty(m_storage / "cache"));
    }
}

TEST_F(depots_test, a_decompression_bomb_is_stopped_at_the_depot_size_and_the_plain_form_used)
{
    make_depot(5, "core", {{"c", "small"}});
    publish(5, {{"core", {true, {}, false, false}}});
    // The xz form swells far beyond the depot's size.
    const fs::path big = m_root / "big";
    {
        // Writes 64 blocks of 1 MiB, 67108864 zero bytes in all, which compress to very little.
        // The inner block closes the stream, so everything is on disk before the file is
        // compressed.
        std::ofstream out(big.string(), std::ios::binary);
        const std::string block(1 << 20, '\0');
        for (int i = 0; i < 64; ++i)
            out << block;
    }
    vyro::tools::publisher::compress_xz(big, m_www / "depots" / "5" / "core.xz.new");
    // Replaces the genuine xz form under its served name. The details stay unchanged and still
    // announce the size of the small capsule.
    fs::rename(m_www / "depots" / "5" / "core.xz.new", m_www / "depots" / "5" / "core.xz");
    auto p = run_until(S::UPDATE_READY);
    // The oversized form is requested once and not retried; the plain form follows at once.
    EXPECT_EQ((std::vector<std::string>{"/depots/5/core.xz", "/depots/5/core"}), requested_paths());
    EXPECT_EQ("small", read_file(depot_path(5, "core") / "c"));
    p.reset();
    expect_clean_storage();
}

// A plain capsule is never taken beyond the size the details announce (nor
// an xz or delta form beyond its bound): a server that sends more ends the
// transfer, and the depot fails without a folder or a cached file.
TEST_F(depots_test, a_transfer_larger_than_its_depot_is_cut_and_reported)
{
    make_depot(5, "core", {{"c", "small"}});
    const auto published = publish(5, {{"core", {true, {}, false, false}}});
    const fs::path served = m_www / "depots" / "5";
    // Leaves the plain capsule as the only form the server can deliver.
    fs::remove(served / "core.xz");
    // Six times what the details announce, the capsule first.
    const std::string genuine = read_file(served / "core");
    // The file starts with the right bytes, so only its length is wrong. For a capsule of 10000
    // bytes, the server would offer 10000 + 50000 + 100000 = 160000.
    write_file(served / "core", genuine + noise_bytes(5 * genuine.size() + 100000));
    pipeline p;
    p.set_status_callback(m_recorder.callback());
    EXPECT_TRUE(p.check_for_updates());
    ASSERT_TRUE(m_recorder.wait_for(S::UPDATER_ERROR));
    const auto last = m_recorder.reports().back();
    EXPECT_EQ(error_depot_processing, last.error_code());
    // The message has to quote the announced size, which shows that the limit came from the build
    // details and not from what the server sent.
    EXPECT_NE(std::string::npos,
              last.error_message().find("sent more than the " + std::to_string(published.depots.at(0).size) +
                                        " bytes its form may have"))
        << last.error_message();
    EXPECT_FALSE(fs::exists(depot_path(5, "core")));
    EXPECT_TRUE(!fs::exists(m_storage / "cache") || fs::is_empty(m_storage / "cache"));
    expect_clean_storage();
}

TEST_F(depots_test, rejected_signatures_end_in_a_report)
{
    // Signature checking on; the depots are signed by a key the installer
    // does not trust.
    write_file(m_root / "etc" / "vyro_depot_signature_check", "");
    // The key pair is made anew for this test, so its public half cannot be among the keys the
    // installer already has.
    const fs::path key = m_root / "keys" / "sign.pem";
    fs::create_directories(key.parent_path());
    vyro::tools::publisher::generate_key_pair(2048, key, m_root / "keys" / "sign.pem.pub");
    make_depot(5, "core", {{"c", "core"}});
    // The options are filled in here because the fixture's publish() has no parameter for signing
    // keys.
    publisher::publish_options options;
    options.input = m_input_root / "5";
    options.output = m_www;
    options.base_url = m_service->url();
    options.build_id = 5;
    options.version = "1.5";
    options.channels = {"public"};
    options.depots = {{"core", {true, {}, false, false}}};
    options.signing_keys = {key};
    options.work_folder = m_root / "work";
    fs::create_directories(options.work_folder);
    publisher::publish(options);

    pipeline p;
    p.set_status_callback(m_recorder.callback());
    EXPECT_TRUE(p.check_for_updates());
    ASSERT_TRUE(m_recorder.wait_for(S::UPDATER_ERROR));
    const auto last = m_recorder.reports().back();
    EXPECT_EQ(error_depot_signature_rejected, last.error_code());
    EXPECT_EQ("Cannot verify the signature of depot 'core': no signature verified", last.error_message());
    // Never unpacked, never cached.
    EXPECT_FALSE(fs::exists(depot_path(5, "core")));
    EXPECT_TRUE(!fs::exists(m_storage / "cache") || fs::is_empty(m_storage / "cache"));
    // The xz form once, then the plain form until the limit; a signature
    // document for each. No refetch met the rejected copy's files.
    const auto paths = requested_paths();
    // Three signature fetches means one for the xz form and two for the plain form, which is
    // therefore tried twice.
    EXPECT_EQ(3, std::count(paths.begin(), paths.end(), "/depots/5/core.sig"));
    EXPECT_EQ(0u, m_log.count("is in use"));
}

TEST_F(depots_test, a_restart_after_an_interrupted_download_reaches_ready_with_the_right_tree)
{
    make_depot(5, "core", {{"c", "core"}});
    make_depot(5, "app", {{"a", "app"}, {"sub/b", "bee"}});
    make_depot(5, "lib", {{"l", "lib"}});
    publish(5, {{"core", {true, {}, false, false}}, {"app", {true, {"lib"}, false, false}}});
    {
        // The first run completes normally; the interrupted state is then built by hand from its
        // result.
        auto p = run_until(S::UPDATE_READY);
    }
    // What a kill leaves: depots caught in every unfinished state, half an
    // unpacked folder with a file the capsule does not hold, and transfer
    // files.
    auto saved = pipeline::load_depository(storage("next.json"));
    const std::vector<updates::Depot_State> caught = {updates::Depot::DOWNLOADING, updates::Depot::VERIFYING,
                                                      updates::Depot::VERIFIED};
    // The states are dealt out in turn, so the three depots at index 0, 1 and 2 become
    // DOWNLOADING, VERIFYING and VERIFIED.
    for (int i = 0; i < saved.depots_size(); ++i)
        saved.mutable_depots(i)->set_state(caught[static_cast<std::size_t>(i) % caught.size()]);
    ASSERT_TRUE(pipeline::save_depository(saved, storage("next.json")));
    // One file is missing and one is foreign, so the exact tree comparison below passes only if
    // the old folder is not simply completed in place.
    fs::remove_all(depot_path(5, "app") / "sub");
    write_file(depot_path(5, "app") / "half-written", "junk");
    write_file(m_storage / "downloads" / "1234-5678-9abc-def0", "partial");
    // With the cache gone, even the depot marked VERIFIED has no cached capsule to fall back on.
    fs::remove_all(m_storage / "cache");

    m_service->clear_requests();
    m_recorder.clear();
    auto p = run_until(S::UPDATE_READY);
    EXPECT_EQ((std::map<std::string, std::string>{{"a", "app"}, {"sub/b", "bee"}}), tree(depot_path(5, "app")));
    EXPECT_EQ((std::map<std::string, std::string>{{"c", "core"}}), tree(depot_path(5, "core")));
    EXPECT_EQ((std::map<std::string, std::string>{{"l", "lib"}}), tree(depot_path(5, "lib")));
    // Takes the build from the running pipeline, so it has to come before the reset.
    const auto next = p->next_depository();
    for (const auto& depot : next.depots())
        EXPECT_EQ(updates::Depot::PRESENT, depot.state()) << depot.name();
    p.reset();
    expect_clean_storage();
}

// "a" needs "b" and "b" needs "a", and "b" is brought in by that dependency although its own flag
// is off. Both can be downloaded and verified, but neither may be unpacked before the other is
// PRESENT, so both stop at VERIFIED.
TEST_F(depots_test, depots_waiting_for_each_other_are_reported)
{
    make_depot(5, "a", {{"a", "a"}});
    make_depot(5, "b", {{"b", "b"}});
    publish(5, {{"a", {true, {"b"}, false, false}}, {"b", {false, {"a"}, false, false}}});
    pipeline p;
    p.set_status_callback(m_recorder.callback());
    EXPECT_TRUE(p.check_for_updates());
    ASSERT_TRUE(m_recorder.wait_for(S::UPDATER_ERROR));
    const auto last = m_recorder.reports().back();
    EXPECT_EQ(error_depot_dependencies, last.error_code());
    EXPECT_EQ("Depots wait for each other: a, b", last.error_message());
    const auto next = p.next_depository();
    for (const auto& depot : next.depots())
        EXPECT_EQ(updates::Depot::VERIFIED, depot.state()) << depot.name();
}

// Stands in for the local content server: it remembers which file was offered under which key and
// builds URLs from the key, with nothing listening behind them. The key "app/a" becomes the
// content path "/content/app/a", and get_proper_url() puts the host in front.
class fake_registry : public local_content {
public:
    std::string add_local_content(const std::string& key, const std::string& path) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_paths[key] = path;
        return "/content/" + key;
    }
    std::string get_proper_url(const std::string& content_path) override { return "http://127.0.0.1:9" + content_path; }
    // Returns a copy made under the lock, so the caller can read it while more content is being
    // added.
    std::map<std::string, std::string> paths()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_paths;
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::string> m_paths;
};

TEST_F(depots_test, promotion_replaces_the_installed_build_and_mounts_its_depots)
{
    make_depot(5, "app", {{"a", "five"}, {"sub/b", "bee"}});
    publish(5, {{"app", {true, {}, false, false}}});
    {
        auto p = run_until(S::UPDATE_READY);
        // The pending build becomes the current one and the pending slot is emptied. The checks
        // look at this twice: in the pipeline's memory, and in the two saved files once the
        // pipeline is gone.
        p->promote_build();  // first installation: nothing to remove
        EXPECT_EQ("5", p->current_depository().build_id());
        EXPECT_TRUE(p->next_depository().build_id().empty());
    }
    EXPECT_EQ("5", pipeline::load_depository(storage("current.json")).build_id());
    EXPECT_TRUE(pipeline::load_depository(storage("next.json")).build_id().empty());
    EXPECT_TRUE(fs::exists(depot_path(5, "app") / "a"));

    make_depot(6, "app", {{"a", "six"}});
    publish(6, {{"app", {true, {}, false, false}}});
    m_recorder.clear();
    {
        auto p = run_until(S::UPDATE_READY);
        p->promote_build();
    }
    // Promoting build 6 also removes the unpacked folder of the build it replaces.
    EXPECT_FALSE(fs::exists(m_storage / "depots" / "5"));
    EXPECT_EQ("six", read_file(depot_path(6, "app") / "a"));

    // A started pipeline offers the installed build's present depot files.
    fake_registry registry;
    // Declared after the registry, so it is destroyed first; it is handed a plain pointer to the
    // registry.
    pipeline p;
    p.set_local_content(&registry);
    // Nothing has been offered before start(), and an unknown URI gives an empty string rather
    // than an error. A file the depot does not hold gives the same answer after start().
    EXPECT_EQ("", p.pipeline_uri_to_local_url("pipeline://app/a"));
    p.start();
    EXPECT_EQ("http://127.0.0.1:9/content/app/a", p.pipeline_uri_to_local_url("pipeline://app/a"));
    EXPECT_EQ((depot_path(6, "app") / "a").string(), registry.paths().at("app/a"));
    EXPECT_EQ("", p.pipeline_uri_to_local_url("pipeline://app/missing"));
}

TEST_F(depots_test, download_progress_is_reported_before_the_build_is_ready)
{
    // Random content does not shrink: the xz form takes a few seconds at the
    // throttled rate, so download progress is published along the way.
    std::string noise(600000, '\0');
    // A linear congruential generator with a fixed seed. The top byte is used because the low bits
    // of such a generator repeat after short periods, which would let the content compress.
    std::uint32_t x = 12345;
    for (auto& c : noise) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    make_depot(5, "core", {{"n", noise}});
    publish(5, {{"core", {true, {}, false, false}}});
    vyro::tools::fault slow;
    // At this rate, 600000 bytes that do not shrink need 600000 / 250000 = 2.4 seconds, long
    // enough for reports in between.
    slow.throttle = 250000;
    m_service->add_fault("/depots/5/core.xz", slow);
    auto p = run_until(S::UPDATE_READY);
    const auto reports = m_recorder.reports();
    // The list size means "none found"; the assertion after the loop relies on it.
    std::size_t first_progress = reports.size();
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const auto& report = reports[i];
        // Reports without a known expected size are skipped, since the bounds below would say
        // nothing about them.
        if (report.state() == S::UPDATE_DOWNLOADING && report.progress().type() == S::DOWNLOAD &&
            report.progress().expected_size() > 0) {
            first_progress = std::min(first_progress, i);
            EXPECT_LE(report.progress().download_size(), report.progress().expected_size());
            EXPECT_GE(report.progress().percent(), 0.0f);
            EXPECT_LE(report.progress().percent(), 100.0f);
        }
    }
    ASSERT_LT(first_progress, reports.size()) << "no download progress reported";
    EXPECT_EQ(S::UPDATE_READY, reports.back().state());
    EXPECT_EQ(noise, read_file(depot_path(5, "core") / "n"));
}

}  // namespace
}  // namespace vyro::pipeline::testing
