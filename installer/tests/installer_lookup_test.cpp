/*
 * Follows an installer's command from a depot's manifest into a child process that is ready to
 * start. A depot counts only if it is PRESENT, its file list names manifest.json and that manifest
 * holds a command; find_installer takes the first such depot and sets the child's path and
 * arguments. The tests build depots in the storage folder, collect them in a Depository and
 * inspect the child without starting it. The formatting functions that replace tags such as
 * {depot} are then tested by themselves, because they differ in which fields they touch.
 */
#include "vyro/installer/installer_lookup.hpp"

#include <unistd.h>

#include "engine_fixture.hpp"
#include "vyro/testing/other_user.hpp"

namespace vyro::installer::testing {
namespace {

// The tag in the first argument shows that find_installer expands the executable only, and
// "--quiet now" shows that an argument with a blank stays a single argument.
const std::string with_installer = R"({"installer": {"installer": {"executable": "{depot}/setup/install",
                                        "arguments": ["{depot}/log.txt", "--quiet now"]}}})";

class installer_lookup : public engine_root {};

TEST_F(installer_lookup, names_the_first_present_depot_whose_manifest_has_an_installer)
{
    struct depot_spec {
        std::string name;
        std::string manifest;
        Depot::State state = Depot::PRESENT;
        // Replaces the file list; "-" keeps the one make_depot wrote.
        std::string listed = "-";
    };
    struct lookup_case {
        std::string name;
        std::vector<depot_spec> depots;
        bool found;
        std::string path;  // below the storage folder's "depots/7"
        std::vector<std::string> arguments;
    };
    // The outer "installer" is the plan and the inner one the command. This plan has a product but
    // no inner object, so the lookup moves on to the next depot.
    const std::string plan_without_command = R"({"installer": {"product": {"name": "quarvo"}}})";
    const std::string other_installer = R"({"installer": {"installer": {"executable": "{depot}/other"}}})";
    // The file list must hold exactly "manifest.json". Another letter case or a subfolder makes
    // the lookup treat the depot as one without an installer, although it was made with a
    // manifest.
    const std::vector<lookup_case> cases = {
        {"second depot when the first is still verifying",
         {{"a", other_installer, Depot::VERIFYING}, {"b", with_installer}},
         true,
         "b/setup/install",
         {"{depot}/log.txt", "--quiet now"}},
        {"first of two present depots wins", {{"a", other_installer}, {"b", with_installer}}, true, "a/other", {}},
        {"plan without a command is passed over",
         {{"a", plan_without_command}, {"b", other_installer}},
         true,
         "b/other",
         {}},
        {"manifest not named in the file list", {{"a", with_installer, Depot::PRESENT, ""}}, false, "", {}},
        {"manifest named in other letter case",
         {{"a", with_installer, Depot::PRESENT, "Manifest.json"}},
         false,
         "",
         {}},
        {"manifest named inside a subfolder",
         {{"a", with_installer, Depot::PRESENT, "sub/manifest.json"}},
         false,
         "",
         {}},
        {"unknown top-level member is skipped",
         {{"a", R"({"extra": [1, 2], "installer": {"installer": {"executable": "{depot}/x"}}})"}},
         true,
         "a/x",
         {}},
        {"JSON syntax error", {{"a", R"({"installer": {"installer": {"executable": "x"}})"}}, false, "", {}},
        {"no depots", {}, false, "", {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // The cases reuse the depot names a and b, so the folders of the case before have to go
        // first.
        fs::remove_all(storage() / "depots" / "7");
        Depository depository;
        for (const auto& spec : test.depots) {
            Depot depot = make_depot("7", spec.name, spec.manifest);
            depot.set_state(spec.state);
            if (spec.listed != "-") {
                depot.clear_files();
                // An empty `listed` leaves the depot with no files at all, whereas "-" keeps the
                // list untouched.
                if (!spec.listed.empty())
                    depot.add_files(spec.listed);
            }
            *depository.add_depots() = depot;
        }
        vyro::kit::child_process child{std::string()};
        EXPECT_EQ(find_installer(depository, &child), test.found);
        // For "b/setup/install" the expected path is the storage folder followed by
        // depots/7/b/setup/install, which is the executable with {depot} replaced. Without a
        // result the path stays the empty one the child was made with.
        const std::string expected = test.found ? (storage() / "depots/7" / test.path).string() : std::string();
        EXPECT_EQ(child.path(), expected);
        EXPECT_EQ(child.arguments(), test.arguments);
    }
}

TEST_F(installer_lookup, empty_executable_is_an_installer_with_an_empty_path)
{
    // What decides is that the inner object is present, not what it holds. A caller therefore
    // cannot take a true result to mean that there is a program to run.
    Depository depository;
    *depository.add_depots() = make_depot("7", "core", R"({"installer": {"installer": {}}})");
    // Starting with a path that is not empty proves that the lookup wrote the empty one.
    vyro::kit::child_process child{"unchanged"};
    EXPECT_TRUE(find_installer(depository, &child));
    EXPECT_EQ(child.path(), "");
}

TEST_F(installer_lookup, missing_manifest_file_is_logged_and_passed_over)
{
    // The file list promises a manifest that is not on disk. Loading it gives an empty manifest
    // and a log line, so a lookup can go on to other depots.
    Depot depot = make_depot("7", "core", "");
    depot.add_files("manifest.json");
    const auto manifest = load_manifest(depot);
    EXPECT_FALSE(manifest.has_installer());
    EXPECT_TRUE(logged("manifest file does not exist: " + depot.local_folder() + "/manifest.json"));
}

TEST_F(installer_lookup, manifest_linked_by_another_user_is_not_read)
{
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    // The depot folder is one every user can write; the link points at a
    // manifest the other user wrote elsewhere.
    const fs::path folder = shared_folder("/Users/Shared/QUARVO/depots/7/core");
    const fs::path planted = m_scratch.shared("plants") / "manifest.json";
    Depot depot;
    depot.set_name("core");
    depot.set_state(Depot::PRESENT);
    depot.set_local_folder(folder.string());
    depot.add_files("manifest.json");
    // Both the link and its target are made by the other user. If this step failed, the lookup
    // would come back empty merely for want of a manifest.
    ASSERT_TRUE(vyro::testing::as_other_user()
                    .write(planted, with_installer, 0644)
                    .symlink(planted, folder / "manifest.json")
                    .run());
    Depository depository;
    *depository.add_depots() = depot;
    vyro::kit::child_process child{std::string()};
    // The same manifest text is accepted in the lookup table above, so the refusal comes from how
    // the file got here and not from its content.
    EXPECT_FALSE(find_installer(depository, &child));
    EXPECT_EQ(child.path(), "");
}

TEST_F(installer_lookup, format_path_expands_known_tags_in_key_order)
{
    struct format_case {
        std::string path_template;
        tag_dictionary tags;
        std::string expected;  // "@" stands for the scratch root
    };
    const std::string depot = "/d/7/core";
    // Each tag is replaced once, in key order. {a} turns into {depot}, which sorts later and is
    // then expanded to /d/7/core; {z} turns into {depot} too late and stays so. For the same
    // reason "x{self}" does not grow without end. A caller's tag wins over the built-in one of the
    // same name, and unknown tags stay as they are.
    const std::vector<format_case> cases = {
        {"{depot}/setup/install", {}, "/d/7/core/setup/install"},
        {"{frontend_root}/quarvo.app", {}, "@/Applications/quarvo.app"},
        {"{nothing}/x", {}, "{nothing}/x"},
        {"{depot}/x", {{"{depot}", "/caller"}}, "/caller/x"},
        {"{frontend_root}", {{"{frontend_root}", "/caller"}}, "/caller"},
        {"{a}", {{"{a}", "{depot}"}}, "/d/7/core"},
        {"{z}", {{"{z}", "{depot}"}}, "{depot}"},
        {"{self}", {{"{self}", "x{self}"}}, "x{self}"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.path_template);
        std::string expected = test.expected;
        // The scratch root is known only at run time: "@/Applications/quarvo.app" becomes the
        // root's path followed by "/Applications/quarvo.app".
        if (expected[0] == '@')
            expected = m_root.string() + expected.substr(1);
        EXPECT_EQ(format_path(test.path_template, depot, test.tags).string(), expected);
    }
}

TEST_F(installer_lookup, command_lines_and_driver_packages_format_their_paths_only)
{
    vyro::protocol::installer::CommandLine command;
    command.set_executable("{depot}/bin/tool");
    command.add_arguments("{depot}");
    command.add_arguments("-v");
    const auto formatted = format_command_line(command, "/d/core");
    EXPECT_EQ(formatted.executable(), "/d/core/bin/tool");
    // The two reads by index below need both arguments to exist, so the test stops if the count is
    // wrong.
    ASSERT_EQ(formatted.arguments_size(), 2);
    EXPECT_EQ(formatted.arguments(0), "/d/core");
    EXPECT_EQ(formatted.arguments(1), "-v");

    vyro::protocol::installer::DriverPackage package;
    package.set_package_name("audio");
    auto* driver = package.add_drivers();
    driver->set_source("{depot}/audio.kext");
    // Only a driver's source is expanded. Code that uses the destination gets it with the tag
    // still in it.
    driver->set_destination("{depot}/stays");
    const auto formatted_package = format_driver_package(package, "/d/core");
    EXPECT_EQ(formatted_package.drivers(0).source(), "/d/core/audio.kext");
    EXPECT_EQ(formatted_package.drivers(0).destination(), "{depot}/stays");
    EXPECT_EQ(formatted_package.package_name(), "audio");

    // A package without drivers has no path to format. Comparing the serialized bytes covers the
    // whole message, including the reboot flag.
    vyro::protocol::installer::DriverPackage empty;
    empty.set_reboot_needed(true);
    EXPECT_EQ(format_driver_package(empty, "/d").SerializeAsString(), empty.SerializeAsString());
}

}  // namespace
}  // namespace vyro::installer::testing
