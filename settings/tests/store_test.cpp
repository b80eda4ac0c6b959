// The settings store in memory: change events, typed reads and the errors
// that reach the caller.

#include "settings_impl.hpp"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

namespace {

using vyro::protocol::settings::Event;
using vyro::protocol::settings::KeyValue;
using store_t = vyro::settings::impl;
using operation_t = std::function<void(store_t&)>;

// A store on an empty custom input stream that writes to a custom output
// stream: no file is read or written.
class memory_store {
public:
    memory_store() : m_store(&m_input, &m_output, std::chrono::milliseconds(10))
    {
        // The lambda captures this, so the object has to stay at one address while the store
        // lives. Events land in m_events in the order the store reports them.
        m_store.set_on_change_handler([this](const Event& event) { m_events.push_back(event); });
    }
    store_t& operator*() { return m_store; }
    store_t* operator->() { return &m_store; }
    // Hands over the collected events and leaves an empty vector, so each call returns just what
    // was reported since the previous one.
    std::vector<Event> take_events() { return std::exchange(m_events, {}); }

private:
    // Declaration order matters: the streams and m_events are built before m_store, which receives
    // pointers to the streams, and are destroyed after it. With m_store declared first, its
    // destructor would run when the streams were already gone.
    std::istringstream m_input;
    std::ostringstream m_output;
    std::vector<Event> m_events;
    store_t m_store;
};

Event event_from_text(const std::string& text)
{
    Event event;
    // A text that does not parse is recorded as a failure and the function still returns the
    // partly filled event. ASSERT_TRUE would not compile here, as it returns void from the
    // enclosing function.
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &event)) << text;
    return event;
}

// One row of the event table: setup steps run first and their events are dropped, then the events
// of operation must match expected in number and order. An empty expected list means the operation
// must stay silent.
struct event_case {
    const char* name;
    std::vector<operation_t> setup;
    operation_t operation;
    std::vector<std::string> expected;  // events in text format
};

TEST(settings_events, every_change_reports_its_event)
{
    using map_t = vyro::settings::string_map_t;
    using list_t = vyro::settings::string_list_t;
    // Stored by the message row below, whose lambda holds it by reference, so it must outlive the
    // loop over the cases. Its JSON form gives 3 as the text "3", because protobuf's JSON mapping
    // writes 64-bit integers as strings.
    KeyValue message;
    message.set_key("inner");
    message.set_int_value(3);

    const event_case cases[] = {
        {"string added",
         {},
         [](store_t& s) { s.set_value("k", "a"); },
         {R"(action: ADDED old_setting {} new_setting { key: "k" string_value: "a" })"}},
        {"equal string is no change",
         {[](store_t& s) { s.set_value("k", "a"); }},
         [](store_t& s) { s.set_value("k", std::string("a")); },
         {}},
        {"string updated to a boolean",
         {[](store_t& s) { s.set_value("k", "a"); }},
         [](store_t& s) { s.set_value("k", true); },
         {R"(action: UPDATED old_setting { key: "k" string_value: "a" } new_setting { key: "k" bool_value: true })"}},
        {"integer updated",
         {[](store_t& s) { s.set_value("k", std::uint64_t{5}); }},
         [](store_t& s) { s.set_value("k", std::uint64_t{6}); },
         {R"(action: UPDATED old_setting { key: "k" int_value: 5 } new_setting { key: "k" int_value: 6 })"}},
        {"integer and double of one value differ",
         {[](store_t& s) { s.set_value("k", std::uint64_t{1}); }},
         [](store_t& s) { s.set_value("k", 1.0); },
         {R"(action: UPDATED old_setting { key: "k" int_value: 1 } new_setting { key: "k" double_value: 1 })"}},
        {"false added",
         {},
         [](store_t& s) { s.set_value("k", false); },
         {R"(action: ADDED old_setting {} new_setting { key: "k" bool_value: false })"}},
        {"map added",
         {},
         [](store_t& s) {
             // A map reaches the handler as compact JSON text in string_value. The expected text
             // has no old_setting at all, whereas an added scalar has an empty one; the presence
             // checks in the loop tell the two apart.
             s.set_value("k", map_t{{"x", "y"}});
         },
         {R"(action: ADDED new_setting { key: "k" string_value: "{\"x\":\"y\"}" })"}},
        {"same map again",
         {[](store_t& s) {
             s.set_value("k", map_t{{"x", "y"}});
         }},
         [](store_t& s) {
             // Unlike an equal string, an equal map is still reported: the event is UPDATED with
             // the same text on both sides.
             s.set_value("k", map_t{{"x", "y"}});
         },
         {R"(action: UPDATED old_setting { key: "k" string_value: "{\"x\":\"y\"}" }
             new_setting { key: "k" string_value: "{\"x\":\"y\"}" })"}},
        {"list added",
         {},
         [](store_t& s) {
             // The event for a new list carries its JSON text, yet removing a key that holds a
             // list reports the key alone, as a later row shows.
             s.set_value("k", list_t{"a", "b"});
         },
         {R"(action: ADDED new_setting { key: "k" string_value: "[\"a\",\"b\"]" })"}},
        {"message added without default fields",
         {},
         [&](store_t& s) { s.set_value("k", message); },
         {R"(action: ADDED new_setting { key: "k" string_value: "{\"intValue\":\"3\",\"key\":\"inner\"}" })"}},
        {"map over a string",
         {[](store_t& s) { s.set_value("k", "a"); }},
         [](store_t& s) {
             // When the new value is a map, the old string is reported as JSON too, so a appears
             // with its quotes. In the row that replaces the same string by a boolean it appears
             // bare.
             s.set_value("k", map_t{{"x", "y"}});
         },
         {R"(action: UPDATED old_setting { key: "k" string_value: "\"a\"" }
             new_setting { key: "k" string_value: "{\"x\":\"y\"}" })"}},
        {"string over a map",
         {[](store_t& s) {
             // The reverse direction: the old map is reported as its JSON text, while the new
             // string s stays bare, without JSON quotes.
             s.set_value("k", map_t{{"x", "y"}});
         }},
         [](store_t& s) { s.set_value("k", "s"); },
         {R"(action: UPDATED old_setting { key: "k" string_value: "{\"x\":\"y\"}" }
             new_setting { key: "k" string_value: "s" })"}},
        {"present key removed",
         {[](store_t& s) { s.set_value("k", 1.5); }},
         [](store_t& s) { s.remove_key("k"); },
         {R"(action: DELETED old_setting { key: "k" double_value: 1.5 })"}},
        {"key holding a list removed",
         {[](store_t& s) { s.set_value("k", list_t{"a"}); }},
         [](store_t& s) { s.remove_key("k"); },
         {R"(action: DELETED old_setting { key: "k" })"}},
        {"absent key removed", {}, [](store_t& s) { s.remove_key("k"); }, {}},
        {"empty store cleared", {}, [](store_t& s) { s.clear(); }, {"action: DELETED"}},
        {"store cleared",
         {[](store_t& s) { s.set_value("k", "a"); }},
         [](store_t& s) { s.clear(); },
         {"action: DELETED"}},
        {"object set member by member in name order",
         {},
         [](store_t& s) { s.set(nlohmann::json::parse(R"({"b": true, "a": 1, "c": 2.5, "d": "x"})")); },
         {R"(action: ADDED old_setting {} new_setting { key: "a" int_value: 1 })",
          R"(action: ADDED old_setting {} new_setting { key: "b" bool_value: true })",
          R"(action: ADDED old_setting {} new_setting { key: "c" double_value: 2.5 })",
          R"(action: ADDED old_setting {} new_setting { key: "d" string_value: "x" })"}},
        {"object with equal members",
         {[](store_t& s) { s.set_value("a", std::uint64_t{1}); }},
         [](store_t& s) { s.set(nlohmann::json::parse(R"({"a": 1})")); },
         {}},
        // A member whose value reads like the stored array (key alone) is no
        // change, so the walk goes on.
        {"array member over a stored array",
         {[](store_t& s) { s.set_value("b", list_t{"x"}); }},
         [](store_t& s) { s.set(nlohmann::json::parse(R"({"a": 1, "b": [], "c": 2})")); },
         {R"(action: ADDED old_setting {} new_setting { key: "a" int_value: 1 })",
          R"(action: ADDED old_setting {} new_setting { key: "c" int_value: 2 })"}},
        {"null and empty array change nothing",
         {},
         [](store_t& s) {
             // Neither null nor an empty array has an element to visit, so set returns without a
             // throw or an event. An array with elements is refused, see
             // set_of_a_non_object_throws_before_any_change.
             s.set(nullptr);
             s.set(nlohmann::json::array());
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        memory_store store;
        for (const auto& step : c.setup)
            step(*store);
        // Drops the events of the setup steps, so that the comparison sees those of the operation
        // alone.
        store.take_events();
        c.operation(*store);
        // Taken straight after the call with no wait, so the handler has to have run by the time
        // the operation returns.
        const std::vector<Event> events = store.take_events();
        // The loop below indexes expected by the number of events, so a differing count must end
        // the test here. This also skips the remaining cases.
        ASSERT_EQ(events.size(), c.expected.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            const Event expected = event_from_text(c.expected[i]);
            EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(events[i], expected))
                << "event " << i << ": " << events[i].ShortDebugString();
            // "Present" matters: an ADDED scalar carries an empty old setting.
            EXPECT_EQ(events[i].has_old_setting(), expected.has_old_setting()) << "event " << i;
            // Separates deletions, which carry no new setting, from changes that do. For example,
            // removing 1.5 expects the old setting alone.
            EXPECT_EQ(events[i].has_new_setting(), expected.has_new_setting()) << "event " << i;
            EXPECT_NE(events[i].action(), Event::INVALID);
        }
    }
}

// One row of the read table: store prepares the key k, and the other fields are what each typed
// read of k must then return. A read of another type gives its default, so "d", 7 and 0.5 in a row
// mostly mean that nothing of that type was found.
struct read_case {
    const char* name;
    operation_t store;
    std::string as_string;
    std::uint64_t as_int;
    double as_double;
    // The default passed is false, so a stored false would look the same as an absent key; the row
    // that stores true is the one that proves the read.
    bool as_bool;
    // Null stands for an absent key. The largest unsigned value is expected as -1, which is what
    // its 64 set bits mean as a signed number; nlohmann compares an unsigned with a signed integer
    // as signed, so the two are equal.
    nlohmann::json as_json;
};

TEST(settings_reads, each_read_takes_only_its_own_type)
{
    const read_case cases[] = {
        {"absent", [](store_t&) {}, "d", 7, 0.5, false, nullptr},
        {"unsigned 5", [](store_t& s) { s.set_value("k", std::uint64_t{5}); }, "d", 5, 0.5, false, 5},
        {"double 1.5", [](store_t& s) { s.set_value("k", 1.5); }, "d", 7, 1.5, false, 1.5},
        {"true", [](store_t& s) { s.set_value("k", true); }, "d", 7, 0.5, true, true},
        {"string", [](store_t& s) { s.set_value("k", "s"); }, "s", 7, 0.5, false, "s"},
        {"map reads as its compact text",
         [](store_t& s) {
             // string_value returns the JSON text of a map, but for the list in the next row it
             // returns the default.
             s.set_value("k", vyro::settings::string_map_t{{"x", "y"}});
         },
         R"({"x":"y"})", 7, 0.5, false, nlohmann::json{{"x", "y"}}},
        {"list reads as nothing", [](store_t& s) { s.set_value("k", vyro::settings::string_list_t{"x"}); }, "d", 7, 0.5,
         false, nlohmann::json::array({"x"})},
        {"largest unsigned keeps its bits",
         [](store_t& s) { s.set_value("k", std::numeric_limits<std::uint64_t>::max()); }, "d",
         std::numeric_limits<std::uint64_t>::max(), 0.5, false, -1},
        {"unsigned from an object member",
         [](store_t& s) { s.set(nlohmann::json::parse(R"({"k": 18446744073709551615})")); }, "d",
         std::numeric_limits<std::uint64_t>::max(), 0.5, false, -1},
        {"non-ASCII text", [](store_t& s) { s.set_value("k", "Dr\xc3\xa4venco"); }, "Dr\xc3\xa4venco", 7, 0.5, false,
         "Dr\xc3\xa4venco"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        memory_store store;
        c.store(*store);
        EXPECT_EQ(store->string_value("k", "d"), c.as_string);
        EXPECT_EQ(store->int_value("k", 7), c.as_int);
        // Exact comparison is fine here, since 0.5 and 1.5 have exact binary forms.
        EXPECT_EQ(store->double_value("k", 0.5), c.as_double);
        EXPECT_EQ(store->bool_value("k", false), c.as_bool);
        EXPECT_EQ(store->json_value("k"), c.as_json);
    }
}

TEST(settings_reads, string_maps_and_lists_convert_or_throw)
{
    memory_store store;
    const vyro::settings::string_map_t map{{"a", "1"}, {"b", "2"}};
    const vyro::settings::string_list_t list{"x", "y"};
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    // Nothing is stored under m yet, so the default comes back.
    EXPECT_EQ(store->string_map_value("m", {{"d", "d"}}), (vyro::settings::string_map_t{{"d", "d"}}));
    EXPECT_EQ(store->string_list_value("l", {"d"}), vyro::settings::string_list_t{"d"});

    store->set_value("m", map);
    store->set_value("l", list);
    store->set_value("s", "text");
    EXPECT_EQ(store->string_map_value("m", {}), map);
    EXPECT_EQ(store->string_list_value("l", {}), list);
    // The text form lists the members in key order without spaces, so it can be compared
    // literally.
    EXPECT_EQ(store->string_value("m", ""), R"({"a":"1","b":"2"})");

    // A try block instead of EXPECT_THROW, because the message is checked as well; ADD_FAILURE
    // covers the path where nothing is thrown. A present value of the wrong type throws here,
    // whereas the scalar reads fall back to their default.
    try {
        store->string_map_value("s", {});
        ADD_FAILURE() << "no type error";
    } catch (const nlohmann::json::type_error& e) {
        // Searches for a part of the message, as nlohmann puts the exception's name and number in
        // front of it.
        EXPECT_NE(std::string(e.what()).find("type must be object, but is string"), std::string::npos);
    }
    try {
        // A single string is not taken as a list of one element.
        store->string_list_value("s", {});
        ADD_FAILURE() << "no type error";
    } catch (const nlohmann::json::type_error& e) {
        EXPECT_NE(std::string(e.what()).find("type must be array, but is string"), std::string::npos);
    }
}

TEST(settings_errors, an_empty_key_is_refused_by_every_operation)
{
    const std::pair<const char*, operation_t> cases[] = {
        {"string_value", [](store_t& s) { s.string_value("", "d"); }},
        {"int_value", [](store_t& s) { s.int_value("", 1); }},
        {"double_value", [](store_t& s) { s.double_value("", 1.0); }},
        {"bool_value", [](store_t& s) { s.bool_value("", true); }},
        {"json_value", [](store_t& s) { s.json_value(""); }},
        {"string_map_value", [](store_t& s) { s.string_map_value("", {}); }},
        {"string_list_value", [](store_t& s) { s.string_list_value("", {}); }},
        {"set_value text", [](store_t& s) { s.set_value("", "a"); }},
        {"set_value string", [](store_t& s) { s.set_value("", std::string("a")); }},
        {"set_value integer", [](store_t& s) { s.set_value("", std::uint64_t{1}); }},
        {"set_value double", [](store_t& s) { s.set_value("", 1.0); }},
        {"set_value bool", [](store_t& s) { s.set_value("", true); }},
        {"set_value message", [](store_t& s) { s.set_value("", KeyValue()); }},
        {"set_value map", [](store_t& s) { s.set_value("", vyro::settings::string_map_t{}); }},
        {"set_value list", [](store_t& s) { s.set_value("", vyro::settings::string_list_t{}); }},
        {"set member",
         [](store_t& s) {
             // The double braces build the object {"": 1}: nlohmann turns a list of pairs that
             // start with a string into an object, so the empty key arrives through a member name.
             s.set(nlohmann::json{{"", 1}});
         }},
        {"remove_key", [](store_t& s) { s.remove_key(""); }},
    };
    for (const auto& [name, operation] : cases) {
        SCOPED_TRACE(name);
        memory_store store;
        try {
            operation(*store);
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::invalid_argument& e) {
            // The exact text is part of the check, so every operation has to report an empty key
            // with the same words.
            EXPECT_STREQ(e.what(), "key is empty");
        }
        EXPECT_TRUE(store.take_events().empty());
        // Reading another key still works after the refusal.
        EXPECT_TRUE(store->json_value("k").is_null());
    }
}

TEST(settings_errors, set_stops_at_a_member_without_a_scalar_value)
{
    memory_store store;
    try {
        // Members are visited in name order: a is stored, b throws since an array is no scalar,
        // and c is never reached. Nothing is stored under b beforehand; over a stored array, an
        // array member passes as no change.
        store->set(nlohmann::json::parse(R"({"a": 1, "b": [1], "c": 2})"));
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid key value type");
    }
    EXPECT_EQ(store->json_value("a"), 1);
    EXPECT_TRUE(store->json_value("b").is_null());
    EXPECT_TRUE(store->json_value("c").is_null());
    // The single event is the one for a. What was stored before the throw is not rolled back, so
    // callers must expect a partly applied object.
    EXPECT_EQ(store.take_events().size(), 1u);

    // A null member is refused although a null document is accepted, and a nested object is
    // refused as well.
    for (const char* member : {R"({"n": null})", R"({"o": {"x": 1}})"}) {
        SCOPED_TRACE(member);
        EXPECT_THROW(store->set(nlohmann::json::parse(member)), std::invalid_argument);
    }
}

TEST(settings_errors, set_of_a_non_object_throws_before_any_change)
{
    // nlohmann iterates a string, number or boolean as one element, so unlike null or [] there is
    // something to visit, but it has no key, and asking for one raises invalid_iterator.
    for (const char* text : {R"([1, 2])", R"("text")", "5", "true"}) {
        SCOPED_TRACE(text);
        memory_store store;
        EXPECT_THROW(store->set(nlohmann::json::parse(text)), nlohmann::json::invalid_iterator);
        EXPECT_TRUE(store.take_events().empty());
    }
}

TEST(settings_errors, a_composite_that_cannot_be_printed_changes_nothing)
{
    memory_store store;
    KeyValue bad_message;
    // The byte 0xff never occurs in valid UTF-8. The message fails with a parse_error, while the
    // map and the list fail with the type_error that nlohmann raises when it prints invalid UTF-8.
    bad_message.set_string_value("\xff");
    EXPECT_THROW(store->set_value("k", bad_message), nlohmann::json::parse_error);
    EXPECT_THROW(store->set_value("k", vyro::settings::string_map_t{{"x", "\xff"}}), nlohmann::json::type_error);
    EXPECT_THROW(store->set_value("k", vyro::settings::string_list_t{"\xff"}), nlohmann::json::type_error);
    // The failure has to come before the value is stored: a store that kept the value first and
    // printed it for the event afterwards would leave k set here.
    EXPECT_TRUE(store->json_value("k").is_null());
    EXPECT_TRUE(store.take_events().empty());
}

TEST(settings_errors, a_null_text_is_refused)
{
    memory_store store;
    // The cast selects the const char* overload. Only std::invalid_argument passes: the plain
    // std::logic_error that libstdc++ throws when a std::string is built from null would fail the
    // test.
    EXPECT_THROW(store->set_value("k", static_cast<const char*>(nullptr)), std::invalid_argument);
    EXPECT_TRUE(store->json_value("k").is_null());
}

TEST(settings_errors, a_throwing_change_handler_leaves_the_value_stored_and_the_store_usable)
{
    memory_store store;
    // Replaces the recording handler of memory_store, so take_events would return nothing in this
    // test.
    store->set_on_change_handler([](const Event&) { throw std::runtime_error("handler failed"); });
    EXPECT_THROW(store->set_value("k", "a"), std::runtime_error);
    // The handler's exception reaches the caller, but the value is already in place, so a throw
    // from set_value does not mean that nothing changed.
    EXPECT_EQ(store->string_value("k", ""), "a");
    store->set_on_change_handler(nullptr);
    // Runs with no handler set, and after a call that ended in an exception; a lock or other state
    // left behind by that throw would show up here.
    store->set_value("k", "b");
    EXPECT_EQ(store->string_value("k", ""), "b");
}

TEST(settings_flags, loaded_from_backup_and_low_disk_space)
{
    memory_store store;
    EXPECT_FALSE(store->get_loaded_from_backup());
    // Resetting a flag that is not raised must leave it down.
    store->reset_loaded_from_backup();
    EXPECT_FALSE(store->get_loaded_from_backup());

    EXPECT_FALSE(store->get_low_disk_space_warning());
    store->set_low_disk_space_warning();
    EXPECT_TRUE(store->get_low_disk_space_warning());
    // The warning stays up until it is reset explicitly; reading it does not lower it.
    store->reset_low_disk_space_warning();
    EXPECT_FALSE(store->get_low_disk_space_warning());
}

}  // namespace
