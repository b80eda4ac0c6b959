/*
 * Checks the key/value parser for Steam's text files, the game lookup built on it and the
 * installer that uses the lookup. The parser tests work on strings, while the detection tests
 * write library lists, manifests and game folders below a scratch root and compare the path that
 * detect returns. Nothing found, or text that names no acceptable folder, gives an empty answer; a
 * file that cannot be read or nests too deep throws. The last two tests carry both kinds of result
 * through install_depot, which turns the throw into a false return and a log line.
 */
#include "vyro/installer/steam_detection.hpp"

#include <unistd.h>

#include <cerrno>

#include "engine_fixture.hpp"
#include "vyro/installer/installer.hpp"
#include "vyro/util/binary_stream.hpp"
#include "vyro/util/platform_osx.hpp"
#include "vyro/testing/accounts.hpp"
#include "vyro/testing/other_user.hpp"

namespace vyro::detection::steam {
namespace {

namespace fs = boost::filesystem;
using vyro::testing::write_file;

// "a/b/x" reads get_sub_value("a").get_sub_value("b").get_value("x");
// "?a/b" asks has_key("b") of block "a" and gives "yes" or "no".
std::string look(const acf& top, const std::string& query)
{
    const bool presence = !query.empty() && query[0] == '?';
    std::string rest = presence ? query.substr(1) : query;
    acf block = top;
    // "?outer/x" arrives here as "outer/x": one round steps into block "outer" and leaves "x" as
    // the key to ask for.
    for (auto slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/')) {
        block = block.get_sub_value(rest.substr(0, slash));
        rest = rest.substr(slash + 1);
    }
    if (presence)
        return block.has_key(rest) ? "yes" : "no";
    // An absent key, an empty value and a block without a value of its own all come back as "".
    // Cases that must tell these apart add a "?" query.
    return block.get_value(rest);
}

struct parse_case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> expected;
};

TEST(steam_acf, parses_keyvalues_text_as_steam_writes_and_breaks_it)
{
    // When keys repeat, the later value wins: "A" folds onto "a" and "Two" replaces "1". In the
    // brace case, block "k" ends inside "a}b", so "x" has no value; the remaining quotes then pair
    // up one off and the word after falls between two strings. A keyless brace at the top level
    // discards even the pair before it, whereas an unclosed block takes only itself away. The two
    // backslashes of "C:\\" both survive the parser.
    const std::vector<parse_case> cases = {
        {"pairs and nested blocks",
         R"("AppState" { "appid" "570" "installdir" "dota 2 beta" "Sub" { "x" "1" } })",
         {{"appstate/appid", "570"},
          {"appstate/installdir", "dota 2 beta"},
          {"appstate/sub/x", "1"},
          {"?appstate", "yes"}}},
        {"keys fold ASCII case, values keep theirs", "\"a\" \"1\" \"A\" \"Two\"", {{"a", "Two"}, {"A", "Two"}}},
        {"only ASCII capitals fold", "\"\xc3\x84K\" \"v\"", {{"\xc3\x84k", "v"}, {"\xc3\xa4k", ""}}},
        {"capital block key: has_key yes, get_value empty",
         R"("BLOCK" { "x" "1" })",
         {{"?block", "yes"}, {"?Block", "yes"}, {"block", ""}, {"Block/x", "1"}}},
        {"one key names a value and a block", R"("k" "v" "k" { "x" "y" })", {{"k", "v"}, {"k/x", "y"}}},
        {"pair followed by a keyless brace: nothing stored", R"("a" "b" { "c" "d" })", {{"?a", "no"}}},
        {"unclosed block dropped", R"("a" "b" "c" { "d" "e")", {{"a", "b"}, {"?c", "no"}}},
        {"open quoted string dropped", R"("a" "b" "c" "d)", {{"a", "b"}, {"?c", "no"}}},
        {"brace in a quoted value closes the block",
         R"("k" { "x" "a}b" } "after" "1")",
         {{"?k", "yes"}, {"k/x", ""}, {"?k/x", "no"}, {"after", ""}}},
        {"two slashes are no comment", "// \"key\" \"value\"\n// plain words\n", {{"key", "value"}}},
        {"backslash hides the rest of the line",
         "\\ \"hidden\" \"1\"\n\"shown\" \"2\"",
         {{"?hidden", "no"}, {"shown", "2"}}},
        {"empty quoted key is no key", R"("" "k" "v")", {{"k", "v"}, {"?", "no"}}},
        {"backslash in quotes does not escape", R"("p" "C:\\" "q" "w")", {{"p", "C:\\\\"}, {"q", "w"}}},
        {"nested keyless brace leaves an empty stored block",
         R"("outer" { { "x" "1" } } "b" "2")",
         {{"?outer", "yes"}, {"?outer/x", "no"}, {"b", "2"}}},
        {"unquoted words and stray braces skipped", R"(word } "k" "v")", {{"k", "v"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object per case: a parse that stores nothing keeps the old content, which would
        // leak into the next case.
        acf parsed;
        parsed.parse_text(c.text);
        for (const auto& [query, value] : c.expected)
            EXPECT_EQ(look(parsed, query), value) << query;
    }
}

// Replacement is whole, not a merge: once "c" is parsed, "a" is gone. Text from which nothing can
// be stored, such as an empty string or a block without a key, leaves the earlier pairs readable.
TEST(steam_acf, a_second_parse_replaces_and_a_failed_one_keeps)
{
    acf parsed;
    parsed.parse_text(R"("a" "1")");
    parsed.parse_text("");
    EXPECT_EQ(parsed.get_value("a"), "1");
    parsed.parse_text(R"({ "b" "2" })");
    EXPECT_EQ(parsed.get_value("a"), "1");
    EXPECT_FALSE(parsed.has_key("b"));
    parsed.parse_text(R"("c" "3")");
    EXPECT_FALSE(parsed.has_key("a"));
    EXPECT_EQ(parsed.get_value("c"), "3");
    const acf copy = parsed;
    parsed.parse_text(R"("d" "4")");
    EXPECT_EQ(copy.get_value("c"), "3");
}

// The bound is inclusive: depth_limit nested blocks parse, one more throws format_error and leaves
// the object's earlier content in place.
TEST(steam_acf, deep_nesting_ends_with_an_error)
{
    // nested(2) gives "k" { "k" { "x" "1" } }. The text is balanced, so depth is the one thing
    // that can make it fail.
    auto nested = [](int levels) {
        std::string text;
        for (int i = 0; i < levels; ++i)
            text += "\"k\" { ";
        text += "\"x\" \"1\"";
        for (int i = 0; i < levels; ++i)
            text += " }";
        return text;
    };
    acf parsed;
    ASSERT_NO_THROW(parsed.parse_text(nested(acf::depth_limit)));
    EXPECT_TRUE(parsed.has_key("k"));
    acf deep;
    deep.parse_text(R"("kept" "1")");
    EXPECT_THROW(deep.parse_text(nested(acf::depth_limit + 1)), format_error);
    EXPECT_EQ(deep.get_value("kept"), "1");
    // A hundred thousand levels end with the error, not a stack overflow.
    EXPECT_THROW(deep.parse_text(nested(100000)), format_error);
}

class steam_detection : public vyro::installer::testing::engine_root {
protected:
    void SetUp() override
    {
        engine_root::SetUp();
        // The home directory is asked of the platform code after the base set-up has run, so the
        // fixture builds its files where detect searches.
        m_steam = vyro::util::platform::get_home_directory() / "Library/Application Support/Steam";
        m_library = at("/Volumes/Games/SteamLibrary");
    }

    void manifest(const fs::path& library, const std::string& app_id, const std::string& text)
    {
        write_file(library / "steamapps" / ("appmanifest_" + app_id + ".acf"), text);
    }
    fs::path game(const fs::path& library, const std::string& folder)
    {
        const fs::path path = library / "steamapps" / "common" / folder;
        fs::create_directories(path);
        return path;
    }
    void library_list(const std::string& text) { write_file(m_steam / "steamapps" / "libraryfolders.vdf", text); }

    fs::path m_steam;
    fs::path m_library;
};

TEST_F(steam_detection, finds_a_game_in_the_steam_folder_and_in_listed_libraries_of_the_flat_layout)
{
    manifest(m_steam, "440", "\"AppState\"\n{\n\t\"appid\"\t\t\"440\"\n\t\"installdir\"\t\t\"Team Fortress 2\"\n}\n");
    const fs::path own = game(m_steam, "Team Fortress 2");
    EXPECT_EQ(detect("440"), own.string());  // no library list needed

    const fs::path second = at("/Volumes/Other");
    // Entry 1 has no manifest for 570, so the search must go on to entry 2. The key
    // "TimeNextStatsReport" has to be passed over, as it is no library number.
    library_list("\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\t\"1\"\n\t\"1\"\t\t\"" + m_library.string() +
                 "\"\n\t\"2\"\t\t\"" + second.string() + "\"\n}\n");
    manifest(second, "570", R"("appstate" { "INSTALLDIR" "dota 2 beta" })");
    const fs::path dota = game(second, "dota 2 beta");
    EXPECT_EQ(detect("570"), dota.string());
    EXPECT_EQ(detect("999"), "");
}

TEST_F(steam_detection, numbered_blocks_of_the_current_layout_name_no_library)
{
    // The current layout holds each library as a block ("path" inside): a
    // block has no value, so it names no library and the search moves on.
    library_list("\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + m_steam.string() +
                 "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + m_library.string() + "\"\n\t}\n}\n");
    // The game is complete in the second library, so the empty answer for 620 can come from the
    // list's layout alone.
    manifest(m_library, "620", R"("AppState" { "installdir" "Portal 2" })");
    game(m_library, "Portal 2");
    manifest(m_steam, "400", R"("AppState" { "installdir" "Portal" })");
    const fs::path portal = game(m_steam, "Portal");
    EXPECT_EQ(detect("620"), "");
    EXPECT_EQ(detect("400"), portal.string());
}

TEST_F(steam_detection, library_paths_and_folder_names_from_the_files_are_checked)
{
    const fs::path third = at("/Volumes/Third");
    // Entry 3 is never read: the search ends at the missing 2.
    library_list("\"LibraryFolders\" { \"1\" \"\" \"3\" \"" + third.string() + "\" }");
    manifest(third, "10", R"("AppState" { "installdir" "Counter-Strike" })");
    game(third, "Counter-Strike");
    EXPECT_EQ(detect("10"), "");

    // The second spelling resolves to m_library itself, where the game is put in place below, and
    // is still refused: the text is judged, not the place it leads to.
    const std::vector<std::pair<std::string, std::string>> libraries = {
        {"relative library", "Volumes/Games/SteamLibrary"},
        {"library with ..", m_library.string() + "/../SteamLibrary"},
    };
    for (const auto& [name, text] : libraries) {
        SCOPED_TRACE(name);
        library_list("\"LibraryFolders\" { \"1\" \"" + text + "\" }");
        manifest(m_library, "20", R"("AppState" { "installdir" "Game" })");
        game(m_library, "Game");
        EXPECT_EQ(detect("20"), "");
    }

    library_list("\"LibraryFolders\" { \"1\" \"" + m_library.string() + "\" }");
    game(m_library, "ok");
    // "ok/../../.." starts at steamapps/common/ok and climbs to the library folder itself. That
    // folder exists, as do the targets of "." and "..", so a check for existence alone would
    // accept them.
    const std::vector<std::pair<std::string, std::string>> folders = {
        {"no installdir", R"("AppState" { "name" "x" })"},
        {"empty", R"("AppState" { "installdir" "" })"},
        {"dot", R"("AppState" { "installdir" "." })"},
        {"dot dot", R"("AppState" { "installdir" ".." })"},
        {"two components", R"("AppState" { "installdir" "ok/../../.." })"},
        {"absolute", R"("AppState" { "installdir" "/etc" })"},
        {"no AppState", R"("Other" { "installdir" "ok" })"},
    };
    for (const auto& [name, text] : folders) {
        SCOPED_TRACE(name);
        manifest(m_library, "30", text);
        // The step for a single library is asked too, which shows that the refusal already happens
        // there and not just in detect.
        EXPECT_EQ(get_app_path_from_library(m_library, "30"), fs::path());
        EXPECT_EQ(detect("30"), "");
    }
    manifest(m_library, "30", R"("AppState" { "installdir" "ok" })");
    EXPECT_EQ(detect("30"), (m_library / "steamapps/common/ok").string());
}

TEST_F(steam_detection, doubled_backslashes_in_library_paths_count_once)
{
    const fs::path odd = at("/Volumes/a\\b");
    // The literal writes two backslashes into the file, while the folder on disk has one. The
    // parser hands both on, so detection has to reduce them before it looks for the folder.
    library_list("\"LibraryFolders\" { \"1\" \"" + at("/Volumes").string() + "/a\\\\b\" }");
    manifest(odd, "50", R"("AppState" { "installdir" "Game" })");
    const fs::path folder = game(odd, "Game");
    EXPECT_EQ(detect("50"), folder.string());
}

TEST_F(steam_detection, app_ids_that_are_not_numbers_read_nothing_and_numbers_go_in_as_written)
{
    // A folder in place of the manifest makes any read throw.
    auto trap = [&](const std::string& id) {
        fs::create_directories(m_steam / "steamapps" / ("appmanifest_" + id + ".acf"));
    };
    // With the trap in place, an empty answer shows that the manifest was not opened. "inf" and
    // "nan" belong here because common number parsers such as strtod accept them.
    for (const std::string id : {"", "a1", " 1", "-", "inf", "nan"}) {
        SCOPED_TRACE("'" + id + "'");
        trap(id);
        EXPECT_EQ(detect(id), "");
    }
    // The throw proves that the trapped name was opened, so the id goes into the file name
    // unchanged: "0x1A" leads to appmanifest_0x1A.acf, not to a converted number.
    for (const std::string id : {"1e3", "-5", "0x1A", "+7"}) {
        SCOPED_TRACE(id);
        trap(id);
        EXPECT_THROW(detect(id), vyro::util::binary_stream_exception);
    }
}

TEST_F(steam_detection, a_steam_file_in_place_of_the_folder_means_its_parent)
{
    // The file occupies the name of the Steam folder, so nothing can exist below it; manifest and
    // game go beside it, under the parent's steamapps.
    write_file(m_steam, "not a folder");
    const fs::path parent = m_steam.parent_path();
    manifest(parent, "80", R"("AppState" { "installdir" "G" })");
    // The game's folder first: the order in which EXPECT_EQ's arguments are
    // evaluated is the compiler's choice.
    const std::string expected = game(parent, "G").string();
    EXPECT_EQ(detect("80"), expected);
}

// A run whose account has no home (its lookup fails) looks for no Steam
// folder: joined onto the empty home, the rest would be looked up below
// whatever folder the run is in.
TEST_F(steam_detection, without_a_home_nothing_is_looked_up_below_the_current_folder)
{
    const fs::path here = at("/elsewhere");
    const fs::path relative_steam = here / "Library/Application Support/Steam";
    // A complete game waits at the place a relative lookup would reach, so such a lookup would
    // show up as a found path.
    manifest(relative_steam, "440", R"("AppState" { "installdir" "G" })");
    game(relative_steam, "G");
    vyro::testing::failing_account_lookup accounts;
    accounts.fail(static_cast<std::uint32_t>(::geteuid()), EIO);
    const vyro::testing::replaced_accounts replaced(&accounts);
    // A precondition: with a non-empty home, the empty answer below would prove nothing.
    ASSERT_TRUE(vyro::util::platform::get_home_directory().empty());
    const fs::path previous = fs::current_path();
    fs::current_path(here);
    std::string found;
    // EXPECT_NO_THROW catches a throw and carries on, so the working folder is restored either
    // way; otherwise later tests would run in the scratch folder.
    EXPECT_NO_THROW(found = detect("440"));
    fs::current_path(previous);
    EXPECT_EQ(found, "");
}

TEST_F(steam_detection, hostile_files_end_with_an_error)
{
    // A folder where the manifest should be.
    fs::create_directories(m_steam / "steamapps" / "appmanifest_60.acf");
    EXPECT_THROW(detect("60"), vyro::util::binary_stream_exception);

    // An oversized library list.
    write_file(m_steam / "steamapps" / "libraryfolders.vdf", std::string(acf::file_size_limit + 1, ' '));
    // No manifest exists for 61, so the error must come from the list, which is one byte past the
    // limit.
    EXPECT_THROW(detect("61"), vyro::util::binary_stream_exception);

    // Nesting past the bound.
    std::string deep;
    for (int i = 0; i <= acf::depth_limit + 1; ++i)
        deep += "\"k\" {";
    deep += std::string(static_cast<std::size_t>(acf::depth_limit) + 2, '}');
    library_list(deep);
    EXPECT_THROW(detect("62"), format_error);
}

TEST_F(steam_detection, a_manifest_link_planted_by_another_user_is_refused)
{
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const fs::path shared = m_scratch.shared("games");
    const fs::path apps = fs::path(shared) / "steamapps";
    ASSERT_TRUE(
        vyro::testing::as_other_user().mkdir(apps, 0755).symlink(record_file(), apps / "appmanifest_70.acf").run());
    // The link's target holds a valid manifest, so following the link would read well; the throw
    // comes from refusing it.
    write_file(record_file(), R"("AppState" { "installdir" "x" })");
    library_list("\"LibraryFolders\" { \"1\" \"" + shared.string() + "\" }");
    EXPECT_THROW(detect("70"), vyro::util::binary_stream_exception);
}

}  // namespace
}  // namespace vyro::detection::steam

namespace vyro::installer::testing {
namespace {

class steam_install : public engine_root {};

TEST_F(steam_install, a_steam_rule_names_the_game_folder_for_the_depot_files)
{
    const fs::path steam = vyro::util::platform::get_home_directory() / "Library/Application Support/Steam";
    write_file(steam / "steamapps" / "appmanifest_570.acf", R"("AppState" { "installdir" "dota 2 beta" })");
    const fs::path game = steam / "steamapps" / "common" / "dota 2 beta";
    fs::create_directories(game);

    installer engine(std::make_unique<fake_builds>());
    // 570 is installed and 571 has no manifest, so "absent" gets no folder. That does not fail the
    // depot: the file bound for {absent} is left out and one file is recorded instead of two.
    const Depot depot = make_depot("7", "plugin",
                                   R"({"installer": {"detection": [{"tag": "game", "steam": {"appId": "570"}},
                                        {"tag": "absent", "steam": {"appId": "571"}}],
                          "files": [{"source": "mod.bin", "destination": "{game}/mods/mod.bin"},
                                    {"source": "mod.bin", "destination": "{absent}/mod.bin"}]}})",
                                   {{"mod.bin", "mod"}});
    EXPECT_TRUE(engine.install_depot(depot, {}, {}));
    EXPECT_EQ(read_file(game / "mods" / "mod.bin"), "mod");
    EXPECT_EQ(engine.installation().files_size(), 1);
}

TEST_F(steam_install, a_hostile_steam_file_ends_the_depot_installation)
{
    const fs::path steam = vyro::util::platform::get_home_directory() / "Library/Application Support/Steam";
    fs::create_directories(steam / "steamapps" / "appmanifest_570.acf");
    installer engine(std::make_unique<fake_builds>());
    // The file's destination does not use {game}, so the failure stems from detection itself and
    // not from an unresolved tag.
    const Depot depot = make_depot("7", "plugin",
                                   R"({"installer": {"detection": [{"tag": "game", "steam": {"appId": "570"}}],
                          "files": [{"source": "mod.bin", "destination": "{frontend_root}/mod.bin"}]}})",
                                   {{"mod.bin", "mod"}});
    EXPECT_FALSE(engine.install_depot(depot, {}, {}));
    EXPECT_TRUE(logged("Failed to install depot plugin: Failed to open file!"));
    EXPECT_FALSE(fs::exists(at("/Applications/mod.bin")));
}

}  // namespace
}  // namespace vyro::installer::testing
