/*
 * Runs the installer on small depots made in a scratch root and compares what it leaves behind
 * with what each plan asked for. A test adds depots to the next build of a fake builds source, or
 * hands one straight to install_depot(), lets the engine work, then looks at the files on disk,
 * the installation record and, in some tests, the log. The record carries state from one install
 * to the next, so tests that loop over cases delete leftovers first, and some delete the record as
 * well.
 */
#include "vyro/installer/installer.hpp"

#include <unistd.h>

#include <algorithm>

#include "engine_fixture.hpp"
#include "vyro/util/crypto.hpp"
#include "vyro/testing/other_user.hpp"

namespace vyro::installer::testing {
namespace {

using vyro::protocol::installer::Installation;

// Holds one engine per test together with a way into the builds it reads from, plus helpers that
// write plan text and flatten the record's lists for comparison.
class install_flow : public engine_root {
protected:
    void SetUp() override
    {
        engine_root::SetUp();
        auto builds = std::make_unique<fake_builds>();
        // The pointer has to be taken before the move below, which leaves builds null.
        m_builds = builds.get();
        m_engine = std::make_unique<installer>(std::move(builds));
        // Records its arguments, and whether the new build's file was already
        // in place when it ran.
        write_file(at("/bin/record-uninstall"),
                   "#!/bin/sh\n{ printf '%s|' \"$@\"; [ -e " + at("/Applications/quarvo.app/v8.txt").string() +
                       " ] && echo after || echo before; } >> " + at("/uninstall.log").string() + "\n",
                   0755);
    }

    // The plan is the inner text of the "installer" object, without its braces. An empty plan
    // still yields a manifest, {"installer": {}}, which is not the same as a depot that has no
    // manifest.
    std::string manifest(const std::string& plan) const { return R"({"installer": {)" + plan + "}}"; }
    // Returns one member with no comma after it, so a caller that adds more members writes the
    // comma itself. The engine is expected to replace {depot} with the local folder of the depot
    // that brought the plan.
    std::string uninstaller() const
    {
        return R"("uninstaller": {"executable": ")" + at("/bin/record-uninstall").string() +
               R"(", "arguments": ["{depot}", "--all"]})";
    }

    // Keeps the record's own order. The tests compare whole lists, so a change in the order of
    // installing or recording shows up as a failure.
    std::vector<std::string> recorded_files(const Installation& record) const
    {
        std::vector<std::string> paths;
        for (const auto& file : record.files())
            paths.push_back(file.path());
        return paths;
    }
    std::vector<std::string> recorded_folders(const Installation& record) const
    {
        std::vector<std::string> paths;
        for (const auto& folder : record.folders())
            paths.push_back(folder.path());
        return paths;
    }
    // An empty argument gives the bundle folder itself without a trailing slash, which matters
    // because recorded paths are compared as strings.
    std::string app(const std::string& relative = "") const
    {
        return at("/Applications/quarvo.app").string() + (relative.empty() ? "" : "/" + relative);
    }

    // Borrowed: the object passes to m_engine, so this must not be used after the engine is gone.
    fake_builds* m_builds = nullptr;
    std::unique_ptr<installer> m_engine;
};

TEST_F(install_flow, installs_two_depots_and_records_product_uninstaller_files_and_folders)
{
    // The source here is a folder, and its own name is kept below the destination: app/bin/quarvo
    // lands in quarvo.app/app/bin/quarvo.
    const Depot core = make_depot("7", "core", manifest(R"("product": {"name": "quarvo"}, )" + uninstaller() + R"(,
            "files": [{"source": "app", "destination": "{frontend_root}/quarvo.app"}])"),
                                  {{"app/bin/quarvo", "binary"}, {"app/share/readme.txt", "read me"}});
    // Each entry tries another rule. A file as source is given the destination's exact name;
    // {plugin_path} has no value here, so that entry is skipped; the grouped entry is skipped
    // because install() is not asked for its group; and with disableFolderTracking the file is
    // recorded but its folder is not.
    const Depot extras = make_depot("7", "extras", manifest(R"("uninstaller": {"executable": "/second"},
            "files": [{"source": "tool.cfg", "destination": "{frontend_root}/quarvo.app/Contents/tool.cfg"},
                      {"source": "tool.cfg", "destination": "{plugin_path}/tool.cfg"},
                      {"source": "tool.cfg", "destination": "{frontend_root}/grouped.cfg", "fileGroup": "integration_install"},
                      {"source": "quiet/q.txt", "destination": "{frontend_root}/Quiet", "disableFolderTracking": true}])"),
                                    {{"tool.cfg", "config"}, {"quiet/q.txt", "q"}});
    // Placed between the two finished depots, so the test also shows that a depot still being
    // verified does not keep the one after it from being installed.
    Depot waiting = make_depot("7", "later", manifest(uninstaller()));
    waiting.set_state(Depot::VERIFYING);
    *m_builds->m_next.add_depots() = core;
    *m_builds->m_next.add_depots() = waiting;
    *m_builds->m_next.add_depots() = extras;

    m_engine->install();

    // One promotion for the build as a whole, although two depots were installed from it.
    EXPECT_EQ(m_builds->m_promotions, 1);
    EXPECT_EQ(read_file(app("app/bin/quarvo")), "binary");
    EXPECT_EQ(read_file(app("app/share/readme.txt")), "read me");
    EXPECT_EQ(read_file(app("Contents/tool.cfg")), "config");
    EXPECT_EQ(read_file(at("/Applications/Quiet/quiet/q.txt")), "q");
    EXPECT_FALSE(fs::exists(at("/Applications/grouped.cfg")));
    // An empty {plugin_path} would turn the destination into "/tool.cfg", so both the scratch root
    // and the machine's real root are checked.
    EXPECT_FALSE(fs::exists(at("/tool.cfg")));
    EXPECT_FALSE(fs::exists("/tool.cfg"));

    const Installation record = m_engine->installation();
    EXPECT_EQ(record.product().name(), "quarvo");
    // The first depot's uninstaller stays; "/second" from the later depot does not replace it.
    EXPECT_EQ(record.uninstaller().executable(), at("/bin/record-uninstall").string());
    EXPECT_EQ(
        std::vector<std::string>(record.uninstaller().arguments().begin(), record.uninstaller().arguments().end()),
        (std::vector<std::string>{core.local_folder(), "--all"}));
    // Files come in depot order, which is why files(0) below can be taken for app/bin/quarvo.
    EXPECT_EQ(recorded_files(record),
              (std::vector<std::string>{app("app/bin/quarvo"), app("app/share/readme.txt"), app("Contents/tool.cfg"),
                                        at("/Applications/Quiet/quiet/q.txt").string()}));
    EXPECT_EQ(record.files(0).sha256(), vyro::util::crypto::sha256(std::string("binary")));
    // Folders the install had to create, each parent ahead of its children. /Applications is among
    // them because it did not exist yet; Quiet is missing because its entry turned folder tracking
    // off.
    EXPECT_EQ(recorded_folders(record), (std::vector<std::string>{at("/Applications").string(), app(), app("app"),
                                                                  app("app/bin"), app("app/share"), app("Contents")}));
    // The file holds exactly the record in memory.
    installer::save_installation(record, at("/expected.json"));
    EXPECT_EQ(read_file(record_file()), read_file(at("/expected.json")));
}

TEST_F(install_flow, a_second_install_runs_the_recorded_uninstaller_first)
{
    // The script only writes to its log and deletes nothing, so what the second install does can
    // be told apart from what the uninstaller does.
    const Depot first = make_depot("7", "core", manifest(uninstaller() + R"(,
        "files": [{"source": "v7.txt", "destination": "{frontend_root}/quarvo.app/v7.txt"}])"),
                                   {{"v7.txt", "7"}});
    *m_builds->m_next.add_depots() = first;
    m_engine->install();
    // No record existed before the first install, so there was no uninstaller to run.
    EXPECT_FALSE(fs::exists(at("/uninstall.log")));

    *m_builds->m_next.add_depots() = make_depot(
        "8", "core", manifest(R"("files": [{"source": "v8.txt", "destination": "{frontend_root}/quarvo.app/v8.txt"}])"),
        {{"v8.txt", "8"}});
    m_engine->install();

    // The script prints each argument followed by "|", then the word for whether v8.txt was there:
    // "<folder of build 7>|--all|before". A single line means it ran once, and "before" that it
    // ran ahead of the new build's files.
    EXPECT_EQ(read_file(at("/uninstall.log")), first.local_folder() + "|--all|before\n");
    const Installation record = installer::load_installation(record_file());
    // Build 8 names no uninstaller, so one found here would be left over from build 7. The new
    // record replaces the old one and is not merged with it.
    EXPECT_FALSE(record.has_uninstaller());
    EXPECT_EQ(recorded_files(record), std::vector<std::string>{app("v8.txt")});
    EXPECT_EQ(m_builds->m_promotions, 2);
}

TEST_F(install_flow, without_a_present_next_build_install_changes_nothing)
{
    // A record with an uninstaller is put in place first, so that an install which went ahead by
    // mistake would leave a line in the log and a changed record.
    Installation previous;
    *previous.mutable_uninstaller() = [&] {
        vyro::protocol::installer::CommandLine line;
        line.set_executable(at("/bin/record-uninstall").string());
        return line;
    }();
    installer::save_installation(previous, record_file());
    const std::string before = read_file(record_file());

    // A build whose sole depot is still downloading must stop the install before its first lasting
    // step: no uninstaller run, no promotion and no rewritten record.
    Depot downloading = make_depot("8", "core", manifest(""));
    downloading.set_state(Depot::DOWNLOADING);
    *m_builds->m_next.add_depots() = downloading;
    m_engine->install();

    EXPECT_EQ(m_builds->m_promotions, 0);
    EXPECT_FALSE(fs::exists(at("/uninstall.log")));
    EXPECT_EQ(read_file(record_file()), before);
}

TEST_F(install_flow, install_depot_reports_whether_a_plugin_location_remained)
{
    const fs::path plugins = at("/Plugins");
    fs::create_directories(plugins);
    write_file(plugins / "marker", "");
    // The return value and the file on disk are expected separately, since they can differ: with
    // no groups asked the call succeeds and still installs nothing.
    struct depot_case {
        std::string name;
        std::string plan;  // empty: no manifest
        tag_dictionary tags;
        std::vector<std::string> groups;
        bool result;
        bool plugin_installed;
    };
    // The only file belongs to a group, so it lands when the caller asks for that group and
    // {plugin_path} has a value; either one alone is not enough.
    const std::string plugin_file =
        R"("files": [{"source": "p.bin", "destination": "{plugin_path}/p.bin", "fileGroup": "integration_install"}])";
    // Ends in a comma so that it can be put in front of plugin_file. The rule names its tag
    // without braces, while the caller's dictionary below uses the key with them, "{plugin_path}";
    // both mean the same tag.
    const std::string detect = R"("detection": [{"tag": "plugin_path", "filePath": ")" + plugins.string() +
                               R"(", "landmarkFiles": ["marker"]}], )";
    const std::string detect_missing_landmark = R"("detection": [{"tag": "plugin_path", "filePath": ")" +
                                                plugins.string() + R"(", "landmarkFiles": ["absent"]}], )";
    // Asking for integration_install fails whenever plugin_path ends up without a value, be it
    // never set, set to an empty string or removed by a rule. A group the plan does not know, such
    // as "other", does no harm. A depot without a manifest fails even when no group is asked for.
    const std::vector<depot_case> cases = {
        {"no groups asked", plugin_file, {}, {}, true, false},
        {"integration asked, no location", plugin_file, {}, {"integration_install"}, false, false},
        {"integration asked, empty caller location",
         plugin_file,
         {{"{plugin_path}", ""}},
         {"integration_install"},
         false,
         false},
        {"integration asked, caller location",
         plugin_file,
         {{"{plugin_path}", plugins.string()}},
         {"integration_install"},
         true,
         true},
        {"integration asked, detected location",
         detect + plugin_file,
         {},
         {"integration_install", "other"},
         true,
         true},
        {"landmark missing removes even the caller's tag",
         detect_missing_landmark + plugin_file,
         {{"{plugin_path}", plugins.string()}},
         {"integration_install"},
         false,
         false},
        {"depot without a manifest", "", {}, {}, false, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // A p.bin left by the case before would satisfy the check below, and the engine does not
        // overwrite a file that is already there.
        fs::remove(plugins / "p.bin");
        // Clears the manifest of the case before too; otherwise the last case, which must have
        // none, would find it.
        fs::remove_all(storage() / "depots" / "9");
        const Depot depot = make_depot("9", "plug", test.plan.empty() ? "" : manifest(test.plan), {{"p.bin", "p"}});
        EXPECT_EQ(m_engine->install_depot(depot, test.tags, test.groups), test.result);
        EXPECT_EQ(fs::exists(plugins / "p.bin"), test.plugin_installed);
        EXPECT_TRUE(fs::exists(record_file()));
    }
}

TEST_F(install_flow, hostile_manifests_change_nothing_outside_their_roots)
{
    // The helper returns the reason why a second user cannot be used, so an empty string means
    // that one can.
    const bool other_user = vyro::testing::other_user_unavailable().empty();
    const fs::path outside = m_scratch.shared("outside");
    const fs::path victim = outside / "victim.txt";
    // Shared so that the other user can plant a link in it. It is made once, which is why the loop
    // empties this folder and does not remove it.
    shared_folder("/Applications");

    struct hostile_case {
        std::string name;
        std::string files;                                   // the plan's "files" array
        std::function<void(vyro::testing::as_user&)> plant;  // the other user's steps; null: none
        std::vector<std::string> installed = {};             // paths below the scratch root that must hold the file
    };
    // A case that lists no installed paths expects an empty file record. The last one shows that a
    // name the record cannot hold as text costs only that file: good.txt beside it is still
    // installed and recorded.
    const std::vector<hostile_case> cases = {
        {"source climbing out of the depot",
         R"([{"source": "../../../../../../outside/victim.txt", "destination": "{frontend_root}/q/v.txt"}])", nullptr},
        {"absolute source", R"([{"source": ")" + victim.string() + R"(", "destination": "{frontend_root}/q/v.txt"}])",
         nullptr},
        {"destination climbing out of the root",
         R"([{"source": "ok.txt", "destination": "{frontend_root}/../../outside/new.txt"}])", nullptr},
        {"absolute destination outside the root",
         R"([{"source": "ok.txt", "destination": ")" + (outside / "new.txt").string() + R"("}])", nullptr},
        {"empty plugin location", R"([{"source": "ok.txt", "destination": "{plugin_path}/new.txt"}])", nullptr},
        {"source folder holding a link to a file outside",
         R"([{"source": "linked", "destination": "{frontend_root}/q"}])",
         [&](vyro::testing::as_user& as) { as.symlink(victim, storage() / "depots/7/core/linked/v.txt"); }},
        {"destination folder replaced by a link",
         R"([{"source": "ok.txt", "destination": "{frontend_root}/planted/ok.txt"}])",
         [&](vyro::testing::as_user& as) { as.symlink(outside, at("/Applications/planted")); }},
        {"file name that is not UTF-8 next to a good one",
         R"([{"source": "mixed", "destination": "{frontend_root}/m"}])",
         nullptr,
         {"/Applications/m/mixed/good.txt"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // GTEST_SKIP would leave the whole test, so a case that needs the second user is passed
        // over with a message and the others still run.
        if (test.plant && !other_user) {
            std::cout << "skipping '" << test.name << "': " << vyro::testing::other_user_unavailable() << "\n";
            continue;
        }
        fs::remove_all(storage() / "depots");
        // Made before the depot is filled, and shared, because the other user's step puts a link
        // into it.
        shared_folder("/Users/Shared/QUARVO/depots/7/core/linked");
        write_file(victim, "keep");
        // A planted link is itself an entry here; remove_all deletes the link and not the folder
        // it points to.
        for (const auto& entry : fs::directory_iterator(at("/Applications")))
            fs::remove_all(entry.path());
        // With the old record gone, the one found after the install must come from this case.
        fs::remove(record_file());

        // The byte 0xff occurs in no valid UTF-8 text, so bad\xff.txt is a legal file name on
        // Linux but not a valid string for the record.
        Depot depot = make_depot("7", "core", manifest(R"("files": )" + test.files),
                                 {{"ok.txt", "ok"}, {"mixed/good.txt", "good"}, {"mixed/bad\xff.txt", "bad"}});
        // The links go in after the depot is written and before the engine runs. If planting fails
        // the test ends, as the case would then prove nothing.
        if (test.plant) {
            auto as = vyro::testing::as_other_user();
            test.plant(as);
            ASSERT_TRUE(as.run());
        }
        *m_builds->m_next.add_depots() = depot;
        m_engine->install();

        EXPECT_EQ(read_file(victim), "keep");
        // The victim's content shows that nothing was overwritten; the list of names shows that
        // nothing such as new.txt was added beside it.
        std::vector<std::string> outside_names;
        for (const auto& entry : fs::directory_iterator(outside))
            outside_names.push_back(entry.path().filename().string());
        EXPECT_EQ(outside_names, std::vector<std::string>{"victim.txt"});
        const Installation record = installer::load_installation(record_file());
        EXPECT_TRUE(fs::exists(record_file()));
        std::vector<std::string> expected;
        for (const auto& path : test.installed) {
            EXPECT_TRUE(fs::exists(at(path)));
            expected.push_back(at(path).string());
        }
        EXPECT_EQ(recorded_files(record), expected);
    }
}

// A framework's links (Versions/Current -> A, Lib -> Versions/Current/Lib)
// are installed as links with the same text; a link that leads outside the
// depot, however it gets there, is refused by name and fails the install,
// while the rest of the depot is installed.
TEST_F(install_flow, links_inside_a_depot_are_kept_and_one_leading_outside_fails_the_install)
{
    const std::string plan = manifest(R"("files": [{"source": "Kit.framework", "destination": "{frontend_root}/F"}])");
    // Writes the real files through make_depot and then adds the links by hand. Lib goes through a
    // second link: Versions/Current/Lib leads by way of Current -> A to Versions/A/Lib.
    const auto framework_depot = [&](const std::string& build) {
        const Depot depot = make_depot(
            build, "core", plan,
            {{"Kit.framework/Versions/A/Lib", "lib"}, {"Kit.framework/Versions/A/Resources/info.txt", "info"}});
        const fs::path kit = fs::path(depot.local_folder()) / "Kit.framework";
        fs::create_symlink("A", kit / "Versions/Current");
        fs::create_symlink("Versions/Current/Lib", kit / "Lib");
        fs::create_symlink("Versions/Current/Resources", kit / "Resources");
        return depot;
    };
    *m_builds->m_next.add_depots() = framework_depot("7");
    EXPECT_TRUE(m_engine->install());
    const fs::path kit = at("/Applications/F/Kit.framework");
    EXPECT_EQ(fs::read_symlink(kit / "Versions/Current"), fs::path("A"));
    EXPECT_EQ(fs::read_symlink(kit / "Lib"), fs::path("Versions/Current/Lib"));
    EXPECT_EQ(fs::read_symlink(kit / "Resources"), fs::path("Versions/Current/Resources"));
    // Reading through the installed links shows that the chain resolves within the installed tree,
    // beyond the link texts being equal.
    EXPECT_EQ(read_file(kit / "Lib"), "lib");
    EXPECT_EQ(read_file(kit / "Resources/info.txt"), "info");
    // A link is recorded under its own path, like a file, and not under the path of its target.
    const auto recorded = recorded_files(installer::load_installation(record_file()));
    for (const char* link : {"Versions/Current", "Lib", "Resources"})
        EXPECT_NE(std::find(recorded.begin(), recorded.end(), (kit / link).string()), recorded.end()) << link;

    struct escape_case {
        std::string name;
        std::string link;  // below Kit.framework
        std::string text;
    };
    // The third case needs real resolution. Read as text from Versions, "Here/../../../.." goes up
    // from Versions/Here to Versions, Kit.framework and the depot folder, so it seems to stay
    // inside. But Here points to ".", which is Versions itself, so the three steps reach
    // Kit.framework, the depot folder and then the folder above it. The loop has no end point at
    // all and is refused with the same message.
    const std::vector<escape_case> cases = {
        {"absolute", "Versions/A/Shadow", "/etc/shadow"},
        {"climbing out", "Versions/A/Up", "../../../../../../../etc"},
        {"out through a link to a shallower folder", "Versions/Back", "Here/../../../.."},
        {"a loop", "Versions/A/Loop", "Loop"},
    };
    // Build 7 is used up above. A fresh number gives each case its own depot folder, where
    // create_symlink does not meet links made earlier.
    int build = 8;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Otherwise files from the previous install would be kept as existing targets, and the
        // check on Lib at the end would read an old copy.
        fs::remove_all(at("/Applications/F"));
        fs::remove(record_file());
        m_log.clear();
        const Depot depot = framework_depot(std::to_string(build++));
        const fs::path source = fs::path(depot.local_folder()) / "Kit.framework";
        // Made in each case, though only Versions/Back goes through it. It stays inside the depot,
        // so it is not the link being refused.
        fs::create_symlink(".", source / "Versions/Here");
        fs::create_symlink(c.text, source / c.link);
        *m_builds->m_next.add_depots() = depot;
        EXPECT_FALSE(m_engine->install());
        EXPECT_TRUE(
            logged("Refusing link " + (source / c.link).string() + " -> " + c.text + ": it leads outside the depot"));
        // symlink_status looks at the link itself. A plain exists() follows it, so a dangling link
        // that was installed would count as absent.
        EXPECT_FALSE(fs::exists(fs::symlink_status(kit / c.link)));
        EXPECT_EQ(read_file(kit / "Lib"), "lib");
    }
}

TEST_F(install_flow, an_existing_target_is_kept_and_not_recorded)
{
    // Also creates the bundle folder ahead of the install, which is why no folders are recorded at
    // the end: the record lists those the engine made, not those it found.
    write_file(app("v.txt"), "theirs");
    *m_builds->m_next.add_depots() = make_depot(
        "7", "core", manifest(R"("files": [{"source": "v.txt", "destination": "{frontend_root}/quarvo.app/v.txt"},
                                           {"source": "w.txt", "destination": "{frontend_root}/quarvo.app/w.txt"}])"),
        {{"v.txt", "ours"}, {"w.txt", "w"}});
    m_engine->install();
    EXPECT_EQ(read_file(app("v.txt")), "theirs");
    // The failed copy is logged and does not stop the plan; w.txt, the next entry, is still
    // installed and recorded.
    EXPECT_TRUE(logged("Copy error"));
    const Installation record = installer::load_installation(record_file());
    EXPECT_EQ(recorded_files(record), std::vector<std::string>{app("w.txt")});
    EXPECT_TRUE(recorded_folders(record).empty());
}

}  // namespace
}  // namespace vyro::installer::testing

namespace vyro::installer::testing {
namespace {

TEST_F(install_flow, detection_rules_find_refine_and_remove_tags)
{
    const fs::path plugins = at("/Plugins");
    write_file(plugins / "host.bin", "host");
    write_file(plugins / "marker", "");
    fs::create_directories(at("/Applications/sub"));
    struct rule_case {
        std::string name;
        std::string rules;
        std::string landed;  // where p.bin must land, below the scratch root; empty: nowhere
    };
    const std::string in = plugins.string();
    // Rules run in order, so a rule that takes its value from u finds nothing when u is defined
    // after it. For a path naming a file, landmarks and suffix start from the file's folder:
    // /Plugins/host.bin with "./marker" looks for /Plugins/marker, and "./" then gives /Plugins. A
    // landmark or suffix that is not found takes the tag away, and the file that needs it is
    // skipped.
    const std::vector<rule_case> cases = {
        {"existing folder", R"([{"tag": "t", "filePath": ")" + in + R"("}])", "/Plugins/p.bin"},
        {"missing folder", R"([{"tag": "t", "filePath": ")" + in + R"(/none"}])", ""},
        {"another tag refined by a suffix", R"([{"tag": "t", "anotherTag": "frontend_root", "pathAppend": "sub"}])",
         "/Applications/sub/p.bin"},
        {"another tag defined only later",
         R"([{"tag": "t", "anotherTag": "u"}, {"tag": "u", "filePath": ")" + in + R"("}])", ""},
        {"one-dot landmark and suffix taken in a file's folder",
         R"([{"tag": "t", "filePath": ")" + in + R"(/host.bin", "landmarkFiles": ["./marker"], "pathAppend": "./"}])",
         "/Plugins/p.bin"},
        {"missing landmark removes the tag",
         R"([{"tag": "t", "filePath": ")" + in + R"(", "landmarkFiles": ["absent"]}])", ""},
        {"suffix that does not resolve removes the tag",
         R"([{"tag": "t", "filePath": ")" + in + R"(", "pathAppend": "absent"}])", ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove(plugins / "p.bin");
        fs::remove(at("/Applications/sub/p.bin"));
        fs::remove_all(storage() / "depots" / "9");
        const Depot depot = make_depot("9", "plug",
                                       manifest(R"("detection": )" + test.rules +
                                                R"(, "files": [{"source": "p.bin", "destination": "{t}/p.bin"}])"),
                                       {{"p.bin", "p"}});
        // True even where the tag was removed and nothing landed, because no group was asked for.
        EXPECT_TRUE(m_engine->install_depot(depot, {}, {}));
        // Both places are checked in each case, so a file in the wrong one fails as well, and an
        // empty landed requires both to be absent.
        for (const fs::path& place : {plugins / "p.bin", at("/Applications/sub/p.bin")})
            EXPECT_EQ(fs::exists(place), !test.landed.empty() && place == at(test.landed)) << place;
    }
}

}  // namespace
}  // namespace vyro::installer::testing
