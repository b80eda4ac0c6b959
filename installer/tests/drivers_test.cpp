/*
 * Runs the installer engine's driver handling against a scratch file-system root. A test builds a
 * depot holding a kernel extension and an audio plug-in, hands it to the engine, then compares the
 * tools that were called, the files on disk, the stored record and the log. Versions and file
 * contents are tied together, so reading an installed file tells which depot it came from. Tests
 * that install twice or uninstall remove the tools log in between, so that the calls compared
 * belong to the last step alone.
 */
#include "vyro/installer/installer.hpp"

#include <algorithm>

#include "tools_fixture.hpp"

namespace vyro::installer::testing {
namespace {

// The version goes in unescaped, so it must hold no XML markup characters.
std::string info_plist(const std::string& version)
{
    return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>CFBundleVersion</key><string>)" +
           version + "</string></dict></plist>";
}

class drivers_test : public tools_root {
protected:
    void SetUp() override
    {
        tools_root::SetUp();
        // names_in() throws on a missing folder, so the extensions folder must exist even where
        // nothing gets installed. The plug-in folder is not made here: the untyped-source test
        // checks that it stays absent.
        fs::create_directories(kexts());
    }

    fs::path kexts() const { return at("/Library/Extensions"); }
    fs::path plugins() const { return at("/Library/Audio/Plug-Ins/HAL"); }

    // A depot with a kernel extension and a plug-in of `version`, and a
    // package naming them with `drivers` (a JSON list) when given.
    Depot depot(const std::string& version, const std::string& drivers = "")
    {
        // A non-empty `drivers` replaces both default entries, yet both bundles are still written
        // to the depot. "{depot}" is left as it stands for the engine to expand, while the
        // plug-in's destination is already a path under the scratch root. The extension names no
        // destination.
        const std::string list = drivers.empty() ? R"([
              {"type": "KEXT", "source": "{depot}/drivers/Audio.kext", "version": ")" +
                                                       version + R"("},
              {"type": "PLUGIN", "source": "{depot}/drivers/Audio.plugin", "destination": ")" +
                                                       plugins().string() + R"(", "version": ")" + version +
                                                       R"(", "restartServices": ["com.apple.audio.coreaudiod"]}])"
                                                 : drivers;
        // The version doubles as the build id, so "1.2" and "1.10" get separate folders and making
        // the second depot leaves the first one's sources untouched.
        return make_depot(version, "drivers",
                          R"({"installer": {"driverPackages": [{"packageName": "audio", "drivers": )" + list + "}]}}",
                          {{"drivers/Audio.kext/Contents/Info.plist", info_plist(version)},
                           {"drivers/Audio.kext/Contents/MacOS/Audio", "kext " + version},
                           {"drivers/Audio.plugin/Contents/Info.plist", info_plist(version)},
                           {"drivers/Audio.plugin/Contents/MacOS/Audio", "plugin " + version}});
    }

    std::vector<std::string> names_in(const fs::path& folder) const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no fixed order. Sorting lets callers compare the whole list,
        // which also catches a backup or half-made copy left beside a driver.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string kextload() const { return "/sbin/kextload [" + (kexts() / "Audio.kext").string() + "]"; }
    std::string kextunload() const { return "/sbin/kextunload [" + (kexts() / "Audio.kext").string() + "]"; }
    const std::string kickstart = "/bin/launchctl [kickstart] [-k] [com.apple.audio.coreaudiod]";
};

TEST_F(drivers_test, a_first_install_copies_loads_and_records)
{
    const Depot first = depot("1.2");
    ASSERT_TRUE(m_engine->install_depot(first, {}, {}));
    // Nothing was installed before, so there is no unload. The calls follow the order of the
    // package's list: the extension first, then the plug-in's service.
    EXPECT_EQ(tool_calls(), (std::vector<std::string>{kextload(), kickstart}));
    EXPECT_EQ(read_file(kexts() / "Audio.kext/Contents/MacOS/Audio"), "kext 1.2");
    EXPECT_EQ(read_file(plugins() / "Audio.plugin/Contents/MacOS/Audio"), "plugin 1.2");
    EXPECT_EQ(names_in(kexts()), std::vector<std::string>{"Audio.kext"});
    const Installation record = stored();
    ASSERT_EQ(record.drivers_size(), 1);
    // The outer index picks the package and the inner one the driver. The source is recorded with
    // "{depot}" already expanded.
    EXPECT_EQ(record.drivers(0).drivers(0).source(), first.local_folder() + "/drivers/Audio.kext");

    // The same version again: nothing is run or replaced.
    fs::remove(tools_log());
    m_engine->install_depot(first, {}, {});
    EXPECT_TRUE(tool_calls().empty());
    EXPECT_TRUE(logged("driver " + (kexts() / "Audio.kext").string() + " already installed\n"));
}

// As text "1.10" sorts before "1.2", but by parts 1 equals 1 and 10 is above 2, so this pair
// catches versions ordered as plain strings.
TEST_F(drivers_test, an_older_version_is_replaced_and_nothing_of_it_stays)
{
    m_engine->install_depot(depot("1.2"), {}, {});
    // This file is in neither depot, so it would survive if the new bundle were merely copied over
    // the old one.
    write_file(kexts() / "Audio.kext/Contents/old-only", "stale");
    fs::remove(tools_log());

    ASSERT_TRUE(m_engine->install_depot(depot("1.10"), {}, {}));
    // The first pair of calls belongs to removing the old drivers and the second to installing the
    // new ones, so the service restarts twice.
    EXPECT_EQ(tool_calls(), (std::vector<std::string>{kextunload(), kickstart, kextload(), kickstart}));
    EXPECT_EQ(read_file(kexts() / "Audio.kext/Contents/MacOS/Audio"), "kext 1.10");
    EXPECT_FALSE(fs::exists(kexts() / "Audio.kext/Contents/old-only"));
    EXPECT_EQ(read_file(plugins() / "Audio.plugin/Contents/MacOS/Audio"), "plugin 1.10");
    EXPECT_EQ(names_in(kexts()), std::vector<std::string>{"Audio.kext"});
    EXPECT_EQ(names_in(plugins()), std::vector<std::string>{"Audio.plugin"});
}

TEST_F(drivers_test, a_failed_copy_restores_the_old_driver_and_is_reported)
{
    m_engine->install_depot(depot("1.2"), {}, {});
    fs::remove(tools_log());
    // The first install recorded its package. Clearing that entry makes the final count of 0 show
    // that the failed package was not recorded.
    Installation before = stored();
    before.clear_drivers();
    store(before);

    const Depot broken = depot("1.10");
    // A link inside the new kernel extension is refused, so its copy fails.
    fs::create_symlink("/etc/passwd", fs::path(broken.local_folder()) / "drivers/Audio.kext/Contents/link");

    m_engine->install_depot(broken, {}, {});
    EXPECT_EQ(read_file(kexts() / "Audio.kext/Contents/MacOS/Audio"), "kext 1.2");
    EXPECT_EQ(names_in(kexts()), std::vector<std::string>{"Audio.kext"});
    // The extension's failure does not stop the plug-in after it in the list, which moves on to
    // 1.10 although the package as a whole counts as failed.
    EXPECT_EQ(read_file(plugins() / "Audio.plugin/Contents/MacOS/Audio"), "plugin 1.10");
    EXPECT_TRUE(logged("Copy error " + (kexts() / "Audio.kext").string()));
    EXPECT_TRUE(logged("Failed to install driver package audio!\n"));
    EXPECT_EQ(stored().drivers_size(), 0);
    // The old extension is loaded again.
    EXPECT_EQ(tool_calls(), (std::vector<std::string>{kextunload(), kickstart, kextload(), kickstart}));
}

TEST_F(drivers_test, drivers_that_name_no_file_or_no_kind_are_skipped)
{
    // A bystander for the sources without a file name: joined to the extensions folder, "." is
    // that folder itself and ".." its parent, so replacing such a target would take this bundle
    // with it.
    write_file(kexts() / "Other.kext/Contents/Info.plist", info_plist("1.0"));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"folder source", R"([{"type": "KEXT", "source": "{depot}/drivers/", "version": "9"}])"},
        {"dot source", R"([{"type": "KEXT", "source": "{depot}/drivers/.", "version": "9"}])"},
        {"dot dot source", R"([{"type": "KEXT", "source": "{depot}/..", "version": "9"}])"},
        {"empty source", R"([{"type": "KEXT", "source": "", "version": "9"}])"},
        {"inf", R"([{"type": "INF", "source": "{depot}/drivers/Audio.kext"}])"},
        {"upper-case suffix, no destination", R"([{"source": "{depot}/drivers/Audio.KEXT"}])"},
        {"plug-in without destination", R"([{"type": "PLUGIN", "source": "{depot}/drivers/Audio.plugin"}])"},
    };
    for (const auto& [name, drivers] : cases) {
        SCOPED_TRACE(name);
        fs::remove(tools_log());
        m_engine->install_depot(depot("9", drivers), {}, {});
        EXPECT_TRUE(tool_calls().empty());
        EXPECT_EQ(names_in(kexts()), std::vector<std::string>{"Other.kext"});
    }
}

TEST_F(drivers_test, an_untyped_kext_source_goes_to_the_extensions_folder_whatever_its_destination)
{
    m_engine->install_depot(
        depot("2", R"([{"source": "{depot}/drivers/Audio.kext", "destination": ")" + plugins().string() + R"("}])"), {},
        {});
    // The ".kext" suffix alone settles the kind here. The entry lists no services to restart, so
    // loading is the only call.
    EXPECT_EQ(tool_calls(), std::vector<std::string>{kextload()});
    EXPECT_TRUE(fs::exists(kexts() / "Audio.kext/Contents/MacOS/Audio"));
    EXPECT_FALSE(fs::exists(plugins()));
}

TEST_F(drivers_test, uninstall_unloads_deletes_and_kickstarts_once)
{
    m_engine->install_depot(depot("1.2"), {}, {});
    fs::remove(tools_log());
    // The depot's sources need not exist any more.
    fs::remove_all(storage() / "depots");

    // With the depots gone, the uninstall has to work from the stored record and what is
    // installed.
    m_engine->uninstall();
    EXPECT_EQ(tool_calls(), (std::vector<std::string>{kextunload(), kickstart}));
    EXPECT_FALSE(fs::exists(kexts() / "Audio.kext"));
    EXPECT_FALSE(fs::exists(plugins() / "Audio.plugin"));
    // Only the bundle may go, since the extensions folder is shared with other drivers.
    EXPECT_TRUE(fs::exists(kexts()));
    EXPECT_EQ(stored().drivers_size(), 1);  // packages stay recorded
}

}  // namespace
}  // namespace vyro::installer::testing
