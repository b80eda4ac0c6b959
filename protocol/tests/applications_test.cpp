// The application schema (vyro/protocol/applications.proto): application
// records with their game identifiers and commands, events, lists.
#include "vyro/protocol/applications.pb.h"

#include <gtest/gtest.h>

#include "schema_test_support.hpp"
#include "vyro/util/protobuf.hpp"

namespace {

using namespace vyro::protocol::testing;
namespace pa = vyro::protocol::applications;

// Each row pairs a message in text form with the exact bytes it must produce. Fields come out in
// order of field number whatever order the text uses, which is why "epic {} other {}" gives 0A for
// other before 32 for epic.
TEST(applications_schema, wire_forms)
{
    // A key is the field number times 8 plus the wire type, written as a varint, so numbers from
    // 16 up need two bytes: is_installed is field 23, and 23 * 8 + 0 = 184 is written B8 01.
    // Values use the same scheme: version 300 is 2 * 128 + 44, so the low part 44 goes first with
    // its top bit set, AC, followed by 02. A negative enum value is widened to 64 bits before
    // writing, hence ten bytes for -1.
    const wire_case cases[] = {
        {"command with only a card id", "vyro.protocol.applications.Command", "card_id: \"ab\"", "1A 02 61 62"},
        {"command", "vyro.protocol.applications.Command", "name: \"n\" category: \"c\" card_id: \"k\"",
         "0A 01 'n' 12 01 'c' 1A 01 'k'"},
        {"steam id", "vyro.protocol.applications.Application.Game", "steam { id: \"1\" }", "12 03 0A 01 31"},
        {"empty other and epic, other first", "vyro.protocol.applications.Application.Game", "epic {} other {}",
         "0A 00 32 00"},
        {"every launcher", "vyro.protocol.applications.Application.Game",
         "other { id: \"o\" } steam { id: \"s\" } blizzard { id: \"b\" } origin { id: \"r\" } uplay { id: \"u\" } "
         "epic { id: \"e\" }",
         "0A 03 0A 01 'o' 12 03 0A 01 's' 1A 03 0A 01 'b' 22 03 0A 01 'r' 2A 03 0A 01 'u' 32 03 0A 01 'e'"},
        {"identifier messages share one form", "vyro.protocol.applications.Application.Game.Uplay", "id: \"42\"",
         "0A 02 '42'"},
        {"only is_installed", "vyro.protocol.applications.Application", "is_installed: true", "B8 01 01"},
        {"only version", "vyro.protocol.applications.Application", "version: 1", "20 01"},
        {"only application_id", "vyro.protocol.applications.Application", "application_id: \"x\"", "82 01 01 78"},
        {"set but empty game", "vyro.protocol.applications.Application", "game {}", "4A 00"},
        {"any bytes in poster", "vyro.protocol.applications.Application", "poster: \"\\377\\376\"", "52 02 FF FE"},
        {"three user paths in order", "vyro.protocol.applications.Application", "user_paths: [\"a\", \"\", \"c\"]",
         "C2 01 01 'a' C2 01 00 C2 01 01 'c'"},
        {"one-byte keys", "vyro.protocol.applications.Application",
         "database_id: \"d\" name: \"n\" bundle_id: \"b\" version: 300 install_time: \"i\" last_run_time: \"l\" "
         "application_path: \"p\" application_folder: \"f\" background: \"g\" theme_music: \"t\" "
         "process_id: 7 session_id: 8 command_line: \"c\"",
         "0A 01 'd' 12 01 'n' 1A 01 'b' 20 AC 02 2A 01 'i' 32 01 'l' 3A 01 'p' 42 01 'f' 5A 01 'g' 62 01 't' "
         "68 07 70 08 7A 01 'c'"},
        {"two-byte keys", "vyro.protocol.applications.Application",
         "commands { name: \"n\" } category_colors { hex: \"#fff\" } is_custom: true poster_url: \"p\" "
         "profile_url: \"q\" is_disabled: true poster_path: \"/p\"",
         "8A 01 03 0A 01 'n' 92 01 06 1A 04 '#fff' 98 01 01 A2 01 01 'p' AA 01 01 'q' B0 01 01 "
         "CA 01 02 '/p'"},
        {"focus event", "vyro.protocol.applications.Event", "type: APPLICATION_FOCUS", "08 03"},
        {"undeclared event type", "vyro.protocol.applications.Event", "type: 9", "08 09"},
        {"negative event type in ten bytes", "vyro.protocol.applications.Event", "type: -1",
         "08 FF FF FF FF FF FF FF FF FF 01"},
        {"event", "vyro.protocol.applications.Event",
         "type: SCAN_STOP application { name: \"a\" } time: \"t\" session_time: \"s\"",
         "08 06 12 03 12 01 'a' 1A 01 't' 22 01 's'"},
        {"event with an empty application", "vyro.protocol.applications.Event", "application {}", "12 00"},
        {"list keeps empty records", "vyro.protocol.applications.Applications",
         "applications {} applications { version: 2 }", "0A 00 0A 02 20 02"},
        {"application id", "vyro.protocol.applications.ApplicationId", "application_id: \"x\"", "0A 01 'x'"},
        {"application info", "vyro.protocol.applications.ApplicationInfo",
         "application_id: \"a\" name: \"n\" poster_url: \"p\" profile_url: \"q\"",
         "0A 01 'a' 12 01 'n' 1A 01 'p' 22 01 'q'"},
        {"application infos", "vyro.protocol.applications.ApplicationInfos",
         "application_infos { name: \"n\" } application_infos {}", "0A 03 12 01 'n' 0A 00"},
    };
    for (const auto& c : cases)
        check_wire_case(c);

    // Every message at its defaults writes nothing.
    for (const char* type : {"Command", "Application", "Application.Game", "Application.Game.Steam", "Event",
                             "Applications", "ApplicationId", "ApplicationInfo", "ApplicationInfos"})
        check_wire_case({type, (std::string("vyro.protocol.applications.") + type).c_str(), "", ""});
}

// These inputs are valid but not in the form the library itself would write, so each row gives
// both the values read and the bytes that come out when they are written again.
TEST(applications_schema, read_forms)
{
    // A repeated single message is merged, so the empty second steam (12 00) leaves id "7" alone,
    // while a repeated single text is replaced, even by an empty one. In the version row the
    // varint is 5 + 16 * 2^28, that is 2^32 + 5, and only the low 32 bits, 5, survive. A known
    // field number with the wrong wire type is kept as an unknown field and written after the
    // known ones, so 10 05 20 01 comes back as 20 01 10 05.
    const read_case cases[] = {
        {"later steam merges into the first", "vyro.protocol.applications.Application.Game", "12 03 0A 01 37 12 00",
         "steam { id: \"7\" }", "12 03 0A 01 37"},
        {"later id replaces", "vyro.protocol.applications.Application.Game", "12 03 0A 01 37 12 03 0A 01 38",
         "steam { id: \"8\" }", "12 03 0A 01 38"},
        {"id as a varint stays unknown", "vyro.protocol.applications.Application.Game.Steam", "08 05", "", "08 05"},
        {"last text wins, an empty one included", "vyro.protocol.applications.Command", "0A 01 'a' 0A 00 12 01 'c'",
         "category: \"c\"", "12 01 'c'"},
        {"version keeps the low 32 bits", "vyro.protocol.applications.Application", "20 85 80 80 80 10", "version: 5",
         "20 05"},
        {"name as a varint stays unknown", "vyro.protocol.applications.Application", "10 05 20 01", "version: 1",
         "20 01 10 05"},
        {"any non-zero varint is true", "vyro.protocol.applications.Application", "98 01 02", "is_custom: true",
         "98 01 01"},
        {"elements need not be adjacent", "vyro.protocol.applications.Application",
         "C2 01 01 'a' 12 01 'n' C2 01 01 'b'", "name: \"n\" user_paths: [\"a\", \"b\"]",
         "12 01 'n' C2 01 01 'a' C2 01 01 'b'"},
        {"undeclared event type is kept", "vyro.protocol.applications.Event", "08 09", "type: 9", "08 09"},
        {"application parts merge", "vyro.protocol.applications.Event", "12 02 20 01 12 03 12 01 'a'",
         "application { version: 1 name: \"a\" }", "12 05 12 01 'a' 20 01"},
    };
    for (const auto& c : cases)
        check_read_case(c);
}

TEST(applications_schema, invalid_utf8_fails_the_read_but_not_bytes_fields)
{
    // One bad text anywhere fails the whole message, however deep it lies: in 4A 05 12 03 0A 01 FF
    // the FF is the id inside steam inside game. In the user_paths row the first element is fine
    // and the second alone causes the failure. The last row puts similar bytes into poster,
    // background and theme_music, whose type is bytes, so no text check applies.
    const struct {
        const char* type;
        const char* bytes;
        bool parses;
    } cases[] = {
        {"vyro.protocol.applications.Command", "0A 01 FF", false},
        {"vyro.protocol.applications.Command", "1A 02 FF FE", false},
        {"vyro.protocol.applications.Application", "12 02 FF FE", false},
        {"vyro.protocol.applications.Application", "C2 01 01 'a' C2 01 02 FF FE", false},
        {"vyro.protocol.applications.Application", "4A 05 12 03 0A 01 FF", false},
        {"vyro.protocol.applications.Application", "8A 01 03 0A 01 FF", false},
        {"vyro.protocol.applications.Application", "92 01 03 22 01 FF", false},
        {"vyro.protocol.applications.Event", "12 04 12 02 FF FE", false},
        {"vyro.protocol.applications.Event", "22 01 FF", false},
        {"vyro.protocol.applications.ApplicationInfos", "0A 03 22 01 FF", false},
        {"vyro.protocol.applications.Application", "52 02 FF FE 5A 01 FF 62 01 80", true},
    };
    for (const auto& c : cases) {
        // All rows share one expectation, so the trace is what tells which type and bytes failed.
        SCOPED_TRACE(std::string(c.type) + " " + c.bytes);
        // A new message for each row keeps a failed parse, which may leave some fields filled,
        // from affecting the next.
        auto message = new_message(c.type);
        EXPECT_EQ(message->ParseFromString(unhex(c.bytes)), c.parses);
    }

    // Writing logs the fault but keeps the bytes.
    pa::Command command;
    command.set_name("\xFF");
    // These are the bytes of the first row above, so a name written this way cannot be read back.
    EXPECT_EQ(hex(command.SerializeAsString()), "0A 01 FF");
}

// JSON keys follow field numbers, as the wire form does, and are the lowerCamelCase of the schema
// names.
TEST(applications_schema, json_forms)
{
    // The bytes FF FE are sixteen one-bits but for the last; cut into groups of six and padded
    // they give the base64 text "//4=". With defaults asked for, numbers, texts, bools and lists
    // all appear, but a single message field that is unset, such as game or an event's
    // application, is still left out because its absence carries meaning. An enum prints by name
    // when the value is declared and as a number otherwise, so type 9 is not lost.
    const json_case cases[] = {
        {"bytes as base64, numbers and bools", "vyro.protocol.applications.Application",
         "poster: \"\\377\\376\" version: 3 is_custom: true", false, false,
         R"({"version":3,"poster":"//4=","isCustom":true})"},
        {"every default", "vyro.protocol.applications.Application", "", true, false,
         R"({"databaseId":"","name":"","bundleId":"","version":0,"installTime":"","lastRunTime":"",)"
         R"("applicationPath":"","applicationFolder":"","poster":"","background":"","themeMusic":"",)"
         R"("processId":0,"sessionId":0,"commandLine":"","applicationId":"","commands":[],"categoryColors":[],)"
         R"("isCustom":false,"posterUrl":"","profileUrl":"","isDisabled":false,"isInstalled":false,)"
         R"("userPaths":[],"posterPath":""})"},
        {"nested lists", "vyro.protocol.applications.Application",
         "game { steam { id: \"570\" } } commands { card_id: \"c\" } category_colors { rgba { red: 1 } tag: \"t\" } "
         "user_paths: \"/u\"",
         false, false,
         R"({"game":{"steam":{"id":"570"}},"commands":[{"cardId":"c"}],)"
         R"("categoryColors":[{"rgba":{"red":1},"tag":"t"}],"userPaths":["/u"]})"},
        {"game keys in number order", "vyro.protocol.applications.Application.Game",
         "epic { id: \"e\" } other {} steam { id: \"s\" }", false, false,
         R"({"other":{},"steam":{"id":"s"},"epic":{"id":"e"}})"},
        {"event type by name", "vyro.protocol.applications.Event", "type: APPLICATION_START", false, false,
         R"({"type":"APPLICATION_START"})"},
        {"undeclared event type as a number", "vyro.protocol.applications.Event", "type: 9", false, false,
         R"({"type":9})"},
        {"event with defaults leaves the application out", "vyro.protocol.applications.Event", "", true, false,
         R"({"type":"INVALID","time":"","sessionTime":""})"},
        {"command keys", "vyro.protocol.applications.Command", "name: \"n\" category: \"c\" card_id: \"k\"", false,
         false, R"({"name":"n","category":"c","cardId":"k"})"},
        {"application infos", "vyro.protocol.applications.ApplicationInfos",
         "application_infos { application_id: \"a\" name: \"n\" poster_url: \"p\" profile_url: \"q\" }", false, false,
         R"({"applicationInfos":[{"applicationId":"a","name":"n","posterUrl":"p","profileUrl":"q"}]})"},
        {"application id", "vyro.protocol.applications.ApplicationId", "", true, false, R"({"applicationId":""})"},
        {"applications", "vyro.protocol.applications.Applications", "applications { name: \"x\" }", false, false,
         R"({"applications":[{"name":"x"}]})"},
    };
    for (const auto& c : cases)
        check_json_case(c);
}

TEST(applications_schema, game_identifiers_are_independent_and_present_when_read)
{
    pa::Application_Game game;
    // Each of the two fields has length zero, yet merely being on the wire makes it present. The
    // parse is asserted because the checks below mean nothing without it.
    ASSERT_TRUE(game.ParseFromString(unhex("0A 00 32 00")));
    EXPECT_TRUE(game.has_other());
    EXPECT_TRUE(game.has_epic());
    EXPECT_FALSE(game.has_steam() || game.has_blizzard() || game.has_origin() || game.has_uplay());

    // Setting one leaves the others.
    game.mutable_steam()->set_id("1");
    // The launcher fields are not a oneof; in one, setting steam would have cleared other and
    // epic.
    EXPECT_TRUE(game.has_other() && game.has_epic() && game.has_steam());

    pa::Application_Game empty;
    // Reading an unset field gives the shared default instance and creates nothing, so steam stays
    // absent and the message still writes no bytes. The mutable accessor would have made it
    // present.
    EXPECT_EQ(empty.steam().id(), "");
    EXPECT_FALSE(empty.has_steam());
    EXPECT_EQ(empty.SerializeAsString(), "");
}

TEST(applications_schema, event_type_values)
{
    // These fail the build, not the test run, when the enum's range changes. The array size is the
    // highest value plus one, 6 + 1 = 7, so an array of that size can be indexed by any declared
    // type.
    static_assert(pa::Event::Type_MIN == pa::Event::INVALID);
    static_assert(pa::Event::Type_MAX == pa::Event::SCAN_STOP);
    static_assert(pa::Event::Type_ARRAYSIZE == 7);
    // The ends of the declared range are valid, and the loop after this one tries the values just
    // outside it.
    for (int v : {0, 6})
        EXPECT_TRUE(pa::Event_Type_IsValid(v)) << v;
    for (int v : {7, -1})
        EXPECT_FALSE(pa::Event_Type_IsValid(v)) << v;
    EXPECT_EQ(pa::Event_Type_descriptor()->full_name(), "vyro.protocol.applications.Event.Type");
    // Seven values between 0 and 6, each number used once, leave no gap in the range.
    EXPECT_EQ(pa::Event_Type_descriptor()->value_count(), 7);

    pa::Event event;
    // The parse accepts 9 although the validity check would refuse it, so code that switches on
    // the type must be ready for values without a name.
    ASSERT_TRUE(event.ParseFromString(unhex("08 09")));
    EXPECT_EQ(static_cast<int>(event.type()), 9);
}

TEST(applications_schema, event_without_application)
{
    pa::Event event;
    event.set_type(pa::Event::APPLICATION_STOP);
    EXPECT_FALSE(event.has_application());
    // Comparing addresses shows that reading an absent application gives the shared instance and
    // not a new empty record inside the event.
    EXPECT_EQ(&event.application(), &pa::Application::default_instance());
    // Only the type is written, as 08 for field 1 and 02 for APPLICATION_STOP; an application that
    // was present but empty would add 12 00.
    EXPECT_EQ(hex(event.SerializeAsString()), "08 02");
    // Clearing returns the enum to its zero value, which is INVALID here.
    event.Clear();
    EXPECT_EQ(event.type(), pa::Event::INVALID);
}

// The target begins with values that the source leaves unset, and both hold commands and a game,
// so one merge shows what is kept, appended and combined.
TEST(applications_schema, merge_appends_lists_and_never_clears)
{
    pa::Application target, source;
    target.set_is_custom(true);
    target.set_name("t");
    target.add_commands()->set_name("t1");
    target.mutable_game()->mutable_steam()->set_id("1");
    source.add_commands()->set_name("s1");
    source.add_commands()->set_name("s2");
    source.add_user_paths("/s");
    source.set_version(4);
    // Calling the mutable accessor is enough to make epic present; no id is set, so the merge has
    // to carry presence alone.
    source.mutable_game()->mutable_epic();
    // Single fields at their default in the source are skipped, so its empty name and false
    // is_custom do not overwrite the target's. Lists are joined with the target's elements first:
    // t1, then s1 and s2.
    target.MergeFrom(source);

    EXPECT_TRUE(target.is_custom());
    EXPECT_EQ(target.name(), "t");
    EXPECT_EQ(target.version(), 4u);
    // Asserted, not just expected, because the indexed reads below need three commands to exist.
    ASSERT_EQ(target.commands_size(), 3);
    EXPECT_EQ(target.commands(0).name(), "t1");
    EXPECT_EQ(target.commands(2).name(), "s2");
    EXPECT_EQ(target.user_paths_size(), 1);
    // The game records are merged field by field, so the target's steam id survives beside the
    // source's epic.
    EXPECT_EQ(target.game().steam().id(), "1");
    EXPECT_TRUE(target.game().has_epic());

    // Clearing is what removes values and presence: afterwards game is absent, and the message
    // writes nothing, just like a new one.
    target.Clear();
    EXPECT_FALSE(target.has_game());
    EXPECT_EQ(target.SerializeAsString(), "");
}

}  // namespace
