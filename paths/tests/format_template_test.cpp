// Path templates: single-tag replacement, dictionaries and the product's tags.

#include "vyro/paths/paths.hpp"

#include "vyro/testing/scratch.hpp"
#include "vyro/kit/logger.hpp"

#include <gtest/gtest.h>

#include <memory>
#include "vyro/testing/log_capture.hpp"

namespace {

namespace paths = vyro::paths;

// Checks how path templates are expanded and what dump_all logs. A single-tag replacement goes
// once through the text from left to right and does not search what it inserted. The dictionary
// form applies its entries one after another, so a later entry does see text that an earlier one
// put in. The configuration form expands the three product roots in the same notation. The logging
// tests share a fixture with a scratch root and a log capture, and each sets the logger's level
// before calling dump_all.
TEST(format_template, single_tag_replacement_ends_for_every_input)
{
    struct replacement_case {
        const char* name;
        std::string text, tag, value, expected;
    };
    // The search resumes behind each inserted value, which is why it ends even if the value holds
    // the tag. With "aa", tag "a" and value "aa", the two original letters are each replaced once,
    // giving "aaaa". An empty tag would match at every position, so it has to leave the text
    // alone.
    const replacement_case cases[] = {
        {"no tag", "/a/b", "{t}", "X", "/a/b"},
        {"one tag", "{t}/b", "{t}", "/root", "/root/b"},
        {"every occurrence", "{t}{t}/{t}", "{t}", "x", "xx/x"},
        {"empty value", "a{t}b{t}c", "{t}", "", "abc"},
        {"empty text", "", "{t}", "x", ""},
        {"empty tag changes nothing", "abc", "", "x", "abc"},
        {"empty tag and empty text", "", "", "x", ""},
        {"value holding the tag keeps it", "{t}/b", "{t}", "[{t}]", "[{t}]/b"},
        {"value that is the tag", "{t}{t}", "{t}", "{t}", "{t}{t}"},
        {"value holding the tag twice", "{t}", "{t}", "{t}{t}", "{t}{t}"},
        // The text before an inserted value is not searched again, so a tag
        // that the replacement rebuilds stays.
        {"tag rebuilt with the text before", "{{t}t}", "{t}", "", "{t}"},
        {"tag rebuilt with the text after", "{t}t}", "{t}", "{", "{t}"},
        {"tag that is a prefix of the value", "aa", "a", "aa", "aaaa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(paths::format_template(c.text, c.tag, c.value), c.expected);
    }
}

TEST(format_template, dictionary_entries_apply_in_ascending_key_order)
{
    struct dictionary_case {
        const char* name;
        std::string text;
        // The map sorts by key, so the order in which a row lists its entries has no effect on the
        // result.
        std::map<std::string, std::string> dictionary;
        std::string expected;
    };
    // The last row traces the order: "{a}{b}" becomes "{b}{b}" through the first entry, then
    // "{a}{a}" through the second. The first entry is not applied again, so entries that refer to
    // each other cannot loop.
    const dictionary_case cases[] = {
        {"empty dictionary", "{a}", {}, "{a}"},
        {"independent tags", "{a}/{b}", {{"{a}", "1"}, {"{b}", "2"}}, "1/2"},
        // "{a}" is applied before "{b}": a value holding "{b}" is expanded.
        {"value holding a later tag", "{a}", {{"{a}", "<{b}>"}, {"{b}", "2"}}, "<2>"},
        // "{b}" is applied after "{a}": a value holding "{a}" stays.
        {"value holding an earlier tag", "{b}", {{"{a}", "1"}, {"{b}", "<{a}>"}}, "<{a}>"},
        {"entry referring to itself", "{a}", {{"{a}", "{a}{a}"}}, "{a}{a}"},
        {"empty key is skipped", "x{a}", {{"", "never"}, {"{a}", "1"}}, "x1"},
        {"two entries referring to each other", "{a}{b}", {{"{a}", "{b}"}, {"{b}", "{a}"}}, "{a}{a}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(paths::format_template(c.text, c.dictionary), c.expected);
    }
}

TEST(format_template, configuration_dictionary_names_the_three_roots)
{
    vyro::testing::user_scratch_root root;
    const auto dictionary = paths::configuration_dictionary();
    // The exact size catches an added tag, which the lookups below would not notice.
    ASSERT_EQ(dictionary.size(), 3u);
    EXPECT_EQ(dictionary.at(paths::frontend_tag), root("/Applications").string());
    EXPECT_EQ(dictionary.at(paths::backend_tag), paths::backend_directory().string());
    EXPECT_EQ(dictionary.at(paths::updater_tag), paths::updater_directory().string());
    // Templates spell the tags out, as the next test does, so renaming one would leave existing
    // templates unexpanded.
    EXPECT_EQ(paths::frontend_tag, "{frontend_root}");
    EXPECT_EQ(paths::backend_tag, "{backend_root}");
    EXPECT_EQ(paths::updater_tag, "{updater_root}");
}

TEST(format_template, config_template_expands_the_product_roots)
{
    vyro::testing::user_scratch_root root;
    const std::string applications = root("/Applications").string();
    EXPECT_EQ(paths::format_config_template("{frontend_root}/quarvo.app"), applications + "/quarvo.app");
    EXPECT_EQ(paths::format_config_template("no tag at all"), "no tag at all");
    EXPECT_EQ(paths::format_config_template("{backend_root}/a:{backend_root}/b"),
              paths::backend_directory().string() + "/a:" + paths::backend_directory().string() + "/b");
    // A tag outside the dictionary is no error and stays in the text as it stands.
    EXPECT_EQ(paths::format_config_template("{updater_root}/{depot}"),
              paths::updater_directory().string() + "/{depot}");
}

// The scratch root keeps the logged paths away from the real machine, so a test decides which of
// them exist. Neither member sets the level the tests rely on; each test does that itself.
class dump_all_test : public ::testing::Test {
protected:
    vyro::testing::user_scratch_root m_root;
    vyro::testing::log_capture m_sink{vyro::testing::log_capture::keep_level};
};

TEST_F(dump_all_test, logs_three_locations_with_their_state)
{
    // Only this one of the three locations is created, so one run shows both the "exists" and the
    // "NOT FOUND" state.
    boost::filesystem::create_directories(paths::updater_storage_directory());
    vyro::kit::logger_manager::instance().set_level(vyro::kit::log_info);
    paths::dump_all();

    const auto entries = m_sink.entries();
    // Has to stop the test on a mismatch: the loop below runs over the entries and would index
    // past the three expected lines if there were more.
    ASSERT_EQ(entries.size(), 3u);
    // Labels are padded to 25 characters so that the colons line up; "supported_devices_file" has
    // 22 and gets three spaces.
    const std::string expected[] = {
        "updater_storage_directory: " + paths::updater_storage_directory().string() + " (exists)\n",
        "application_database_file: " + paths::application_database_file().string() + " (NOT FOUND)\n",
        "supported_devices_file   : " + paths::supported_devices_file().string() + " (NOT FOUND)\n",
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].message, expected[i]);
        EXPECT_EQ(entries[i].subsystem, "vyro_configuration_quarvo");
        EXPECT_EQ(entries[i].level, vyro::kit::log_info);
    }
}

TEST_F(dump_all_test, logs_nothing_below_the_info_level)
{
    // The logger is one shared instance, so the level is set here and not taken over from another
    // test. The lines are logged at info, which a warning threshold drops.
    vyro::kit::logger_manager::instance().set_level(vyro::kit::log_warning);
    paths::dump_all();
    EXPECT_TRUE(m_sink.entries().empty());
}

}  // namespace
