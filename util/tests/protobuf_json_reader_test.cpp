// The streaming JSON reader beside the protobuf library's own reader: the
// well-known types' JSON forms, what the text's order shows (a member given
// twice), the member found and read apart, refusals that quote no more than
// a few dozen bytes whatever the text, and the room: what it asks for as it
// grows against the heap it takes, for texts of every shape.
#include "vyro/util/protobuf_json_reader.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/field_mask.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protobuf_compare.hpp"
#include "vyro/util/protobuf_arena.hpp"
#include "watching_room.hpp"

namespace {

namespace gp = google::protobuf;
namespace pb = vyro::util::protobuf;
using outcome = pb::json_read_result::outcome;

// Every well-known type as a field, repeated, and as a map's value; plain
// fields of the kinds the shapes below need.
constexpr const char* schema = R"(
  name: "w.proto" package: "w" syntax: "proto3"
  dependency: "google/protobuf/any.proto" dependency: "google/protobuf/struct.proto"
  dependency: "google/protobuf/timestamp.proto" dependency: "google/protobuf/duration.proto"
  dependency: "google/protobuf/field_mask.proto" dependency: "google/protobuf/wrappers.proto"
  dependency: "google/protobuf/empty.proto"
  message_type {
    name: "W"
    field { name: "any" number: 1 type: TYPE_MESSAGE type_name: ".google.protobuf.Any" label: LABEL_OPTIONAL }
    field { name: "st" number: 2 type: TYPE_MESSAGE type_name: ".google.protobuf.Struct" label: LABEL_OPTIONAL }
    field { name: "v" number: 3 type: TYPE_MESSAGE type_name: ".google.protobuf.Value" label: LABEL_OPTIONAL }
    field { name: "lv" number: 4 type: TYPE_MESSAGE type_name: ".google.protobuf.ListValue" label: LABEL_OPTIONAL }
    field { name: "ts" number: 5 type: TYPE_MESSAGE type_name: ".google.protobuf.Timestamp" label: LABEL_OPTIONAL }
    field { name: "du" number: 6 type: TYPE_MESSAGE type_name: ".google.protobuf.Duration" label: LABEL_OPTIONAL }
    field { name: "fm" number: 7 type: TYPE_MESSAGE type_name: ".google.protobuf.FieldMask" label: LABEL_OPTIONAL }
    field { name: "dw" number: 8 type: TYPE_MESSAGE type_name: ".google.protobuf.DoubleValue" label: LABEL_OPTIONAL }
    field { name: "fw" number: 9 type: TYPE_MESSAGE type_name: ".google.protobuf.FloatValue" label: LABEL_OPTIONAL }
    field { name: "i64w" number: 10 type: TYPE_MESSAGE type_name: ".google.protobuf.Int64Value" label: LABEL_OPTIONAL }
    field { name: "u64w" number: 11 type: TYPE_MESSAGE type_name: ".google.protobuf.UInt64Value" label: LABEL_OPTIONAL }
    field { name: "i32w" number: 12 type: TYPE_MESSAGE type_name: ".google.protobuf.Int32Value" label: LABEL_OPTIONAL }
    field { name: "u32w" number: 13 type: TYPE_MESSAGE type_name: ".google.protobuf.UInt32Value" label: LABEL_OPTIONAL }
    field { name: "bw" number: 14 type: TYPE_MESSAGE type_name: ".google.protobuf.BoolValue" label: LABEL_OPTIONAL }
    field { name: "sw" number: 15 type: TYPE_MESSAGE type_name: ".google.protobuf.StringValue" label: LABEL_OPTIONAL }
    field { name: "byw" number: 16 type: TYPE_MESSAGE type_name: ".google.protobuf.BytesValue" label: LABEL_OPTIONAL }
    field { name: "em" number: 17 type: TYPE_MESSAGE type_name: ".google.protobuf.Empty" label: LABEL_OPTIONAL }
    field { name: "nv" number: 18 type: TYPE_ENUM type_name: ".google.protobuf.NullValue" label: LABEL_OPTIONAL }
    field { name: "rany" number: 19 type: TYPE_MESSAGE type_name: ".google.protobuf.Any" label: LABEL_REPEATED }
    field { name: "rv" number: 20 type: TYPE_MESSAGE type_name: ".google.protobuf.Value" label: LABEL_REPEATED }
    field { name: "rts" number: 21 type: TYPE_MESSAGE type_name: ".google.protobuf.Timestamp" label: LABEL_REPEATED }
    field { name: "ri32w" number: 22 type: TYPE_MESSAGE type_name: ".google.protobuf.Int32Value" label: LABEL_REPEATED }
    field { name: "mv" number: 23 type: TYPE_MESSAGE type_name: ".w.W.MvEntry" label: LABEL_REPEATED }
    field { name: "rnv" number: 24 type: TYPE_ENUM type_name: ".google.protobuf.NullValue" label: LABEL_REPEATED }
    field { name: "i32" number: 25 type: TYPE_INT32 label: LABEL_OPTIONAL }
    field { name: "s" number: 26 type: TYPE_STRING label: LABEL_OPTIONAL }
    field { name: "w" number: 27 type: TYPE_MESSAGE type_name: ".w.W" label: LABEL_OPTIONAL }
    field { name: "rw" number: 28 type: TYPE_MESSAGE type_name: ".w.W" label: LABEL_REPEATED }
    field { name: "ri32" number: 29 type: TYPE_INT32 label: LABEL_REPEATED }
    field { name: "rd" number: 30 type: TYPE_DOUBLE label: LABEL_REPEATED }
    field { name: "rs" number: 31 type: TYPE_STRING label: LABEL_REPEATED }
    field { name: "ms" number: 32 type: TYPE_MESSAGE type_name: ".w.W.MsEntry" label: LABEL_REPEATED }
    field { name: "mw" number: 33 type: TYPE_MESSAGE type_name: ".w.W.MwEntry" label: LABEL_REPEATED }
    field { name: "by" number: 34 type: TYPE_BYTES label: LABEL_OPTIONAL }
    field { name: "oa" number: 35 type: TYPE_STRING label: LABEL_OPTIONAL oneof_index: 0 }
    field { name: "ob" number: 36 type: TYPE_INT32 label: LABEL_OPTIONAL oneof_index: 0 }
    field { name: "two_words" number: 37 type: TYPE_STRING label: LABEL_OPTIONAL }
    field { name: "mi" number: 38 type: TYPE_MESSAGE type_name: ".w.W.MiEntry" label: LABEL_REPEATED }
    field { name: "mu" number: 39 type: TYPE_MESSAGE type_name: ".w.W.MuEntry" label: LABEL_REPEATED }
    field { name: "mb" number: 40 type: TYPE_MESSAGE type_name: ".w.W.MbEntry" label: LABEL_REPEATED }
    oneof_decl { name: "choice" }
    nested_type { name: "MvEntry" field { name: "key" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "value" number: 2 type: TYPE_MESSAGE type_name: ".google.protobuf.Value" label: LABEL_OPTIONAL }
      options { map_entry: true } }
    nested_type { name: "MiEntry" field { name: "key" number: 1 type: TYPE_SINT32 label: LABEL_OPTIONAL }
      field { name: "value" number: 2 type: TYPE_MESSAGE type_name: ".w.W" label: LABEL_OPTIONAL }
      options { map_entry: true } }
    nested_type { name: "MuEntry" field { name: "key" number: 1 type: TYPE_UINT64 label: LABEL_OPTIONAL }
      field { name: "value" number: 2 type: TYPE_STRING label: LABEL_OPTIONAL } options { map_entry: true } }
    nested_type { name: "MbEntry" field { name: "key" number: 1 type: TYPE_BOOL label: LABEL_OPTIONAL }
      field { name: "value" number: 2 type: TYPE_INT32 label: LABEL_OPTIONAL } options { map_entry: true } }
    nested_type { name: "MsEntry" field { name: "key" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "value" number: 2 type: TYPE_STRING label: LABEL_OPTIONAL } options { map_entry: true } }
    nested_type { name: "MwEntry" field { name: "key" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "value" number: 2 type: TYPE_MESSAGE type_name: ".w.W" label: LABEL_OPTIONAL }
      options { map_entry: true } }
  }
)";

// The schema is built at run time, so the tests need no compiled code for w.W. A test makes its
// messages from the prototypes here with New(). A dynamic message must go before the factory that
// made its type, which holds because the tests keep their messages in locals and the fixture
// outlives the test body.
class json_reader : public ::testing::Test {
protected:
    json_reader() : m_pool(gp::DescriptorPool::generated_pool()), m_factory(&m_pool)
    {
        // The generated pool holds a file once its code has been used.
        for (const gp::Descriptor* type :
             {gp::Any::descriptor(), gp::Struct::descriptor(), gp::Timestamp::descriptor(), gp::Duration::descriptor(),
              gp::FieldMask::descriptor(), gp::Int32Value::descriptor(), gp::Empty::descriptor()})
            EXPECT_NE(nullptr, type);
        // The schema is a FileDescriptorProto in text format, the form a .proto file takes once
        // parsed. Map fields are therefore spelled out as repeated nested entry types with
        // map_entry set, and a new map field needs both its field line and its entry type.
        gp::FileDescriptorProto file;
        EXPECT_TRUE(gp::TextFormat::ParseFromString(schema, &file));
        // BuildFile gives null if an import or a type name cannot be resolved, so a slip in the
        // schema shows here and not in the tests that read with it.
        EXPECT_NE(m_pool.BuildFile(file), nullptr);
        // With this set, a type from the generated pool gets its compiled class, and w.W alone is
        // built dynamically. It comes before the first GetPrototype because w.W's prototype takes
        // the types of its sub-messages from the same factory: a "ts" field then holds the
        // compiled Timestamp.
        m_factory.SetDelegateToGeneratedFactory(true);
        m_w = m_factory.GetPrototype(m_pool.FindMessageTypeByName("w.W"));
    }

    // Finds types of either kind by full name: "w.W" in m_pool itself, "google.protobuf.Value"
    // through the pool under it. The name must be one of these, since what is found goes straight
    // on to the factory. The reference belongs to a factory, so callers take New() from it and
    // never free it.
    const gp::Message& prototype(const std::string& name)
    {
        const gp::Descriptor* type = m_pool.FindMessageTypeByName(name);
        EXPECT_NE(nullptr, type) << name;
        return *m_factory.GetPrototype(type);
    }

    // Declared before the factory, which is given its address: members are built in this order and
    // destroyed in reverse, so the pool is there for as long as the factory is.
    gp::DescriptorPool m_pool;
    gp::DynamicMessageFactory m_factory;
    // The empty w.W that messages are made from. The factory owns it.
    const gp::Message* m_w = nullptr;
};

using vyro::util::testing::deterministic_bytes;

// The library reads the text a strict JSON reader writes out again (the
// API's route); this reader reads the text itself. Both refuse, or both read
// the same message (an Any compared by what it holds); a refusal leaves the
// message as it was.
void expect_read_as_library(const gp::Message& prototype, const std::string& text, bool ignore = true)
{
    // The trace names the text at fault in a failure, cut to 300 bytes so that a long one does not
    // flood the output.
    SCOPED_TRACE(text.substr(0, 300));
    std::string rewritten;
    bool is_json = true;
    try {
        // Parsing and dumping settles what the library will see: members sorted by name, and for a
        // name given twice the last value alone. {"i32":1,"i32":2} becomes {"i32":2}. A throw
        // means the text is no JSON, which counts below as the library's refusal.
        rewritten = nlohmann::json::parse(text).dump();
    } catch (const std::exception&) {
        is_json = false;
    }
    std::unique_ptr<gp::Message> library(prototype.New());
    gp::util::JsonParseOptions options;
    options.ignore_unknown_fields = ignore;
    // The library is not called at all for a text that failed to parse: rewritten is empty then,
    // and is_json ends the expression first.
    const bool library_read = is_json && gp::util::JsonStringToMessage(rewritten, library.get(), options).ok();
    std::unique_ptr<gp::Message> ours(prototype.New());
    pb::json_read_options read_options;
    read_options.ignore_unknown_fields = ignore;
    // This reader gets the text as it came, with repeated members and the original order still in
    // it, while the library got the rewritten one. Both run with the same setting for unknown
    // members, as otherwise a difference could come from the options.
    const auto result = pb::read_json(text, *ours, read_options);
    // A failed ASSERT leaves this helper and not the test, so the caller's loop goes on to its
    // other texts, and one run shows all the texts that disagree.
    ASSERT_EQ(library_read, result.ok()) << result.refusal;
    // As the message is written: a map whose key came twice holds both
    // entries until then (the last one's value is the map's).
    std::unique_ptr<gp::Message> written(prototype.New());
    ASSERT_TRUE(written->ParseFromString(deterministic_bytes(*ours)));
    if (library_read)
        EXPECT_TRUE(vyro::util::testing::same_message(*library, *written))
            << "library: " << library->ShortDebugString() << "\nours: " << written->ShortDebugString();
    else
        EXPECT_EQ("", deterministic_bytes(*ours)) << "a refused text changed the message";
}

// The table gives no expected results: the library decides whether a value is read or refused, and
// the reader has to agree. A value can therefore be added without working out its outcome first.
TEST_F(json_reader, well_known_types_are_read_in_their_json_forms_as_the_library_reads_them)
{
    // Several numbers sit just past a limit: 2147483648 is one more than an int32 holds,
    // 9223372036854775808 one more than an int64, 1e39 is beyond a float's largest value of about
    // 3.4e38, and 9007199254740993 is 2^53 + 1, which no double holds exactly. Among the Anys, one
    // has "@type" after "i32", so a member comes before the type that says how to read it.
    const std::vector<std::pair<std::string, std::vector<std::string>>> values = {
        {"any",
         {"null",
          "{}",
          R"({"@type":"type.googleapis.com/w.W","i32":5})",
          R"({"i32":5,"@type":"type.googleapis.com/w.W"})",
          R"({"@type":"type.googleapis.com/w.W"})",
          R"({"@type":"type.googleapis.com/w.Nope","i32":5})",
          R"({"@type":"other.example/w.W","i32":5})",
          R"({"@type":"w.W","i32":5})",
          R"({"@type":5})",
          R"({"i32":5})",
          R"({"@type":"type.googleapis.com/w.W","nope":1})",
          R"({"@type":"type.googleapis.com/google.protobuf.Duration","value":"1.5s"})",
          R"({"@type":"type.googleapis.com/google.protobuf.Duration","value":"x"})",
          R"({"@type":"type.googleapis.com/google.protobuf.Struct","value":{"a":[1,null,{"b":true}]}})",
          R"({"@type":"type.googleapis.com/google.protobuf.Int32Value","value":7})",
          R"({"@type":"type.googleapis.com/google.protobuf.Empty","value":{}})",
          R"({"@type":"type.googleapis.com/google.protobuf.Empty"})",
          R"({"@type":"type.googleapis.com/w.W","any":{"@type":"type.googleapis.com/w.W","s":"in"}})",
          R"({"@type":"type.googleapis.com/w.W","@type":"type.googleapis.com/w.W","i32":1})",
          "5",
          "[]",
          R"({"@type":"type.googleapis.com/w.W","ts":"1970-01-01T00:00:01Z","v":[1]})"}},
        {"st", {"null", "{}", R"({"a":1,"b":"x","c":null,"d":[1,[2],{}],"e":{"f":false}})", "[]", "1", R"({"a":{}})"}},
        {"v",
         {"null", "0", "1.5", "-1e300", "18446744073709551615", "9007199254740993", "true", R"("x")", R"("NaN")", "[]",
          "{}", R"([null,1,"a",[true],{"k":[]}])", R"({"a":null})"}},
        {"lv", {"null", "[]", "[null]", R"([1,[2,[3]],{"a":"b"}])", "{}", "1"}},
        {"ts",
         {"null", R"("1970-01-01T00:00:00Z")", R"("2017-01-15T01:30:15.01Z")", R"("2017-01-15T01:30:15.010000001Z")",
          R"("2017-01-15T01:30:15+01:00")", R"("0001-01-01T00:00:00Z")", R"("9999-12-31T23:59:59.999999999Z")",
          R"("2017-01-15T01:30:15")", R"("2017-01-15 01:30:15Z")", R"("x")", "0", "{}"}},
        {"du", {"null", R"("0s")", R"("1.5s")", R"("-1.5s")", R"("1s")", R"("1.000000001s")", R"("1")", R"("x")", "1"}},
        {"fm", {"null", R"("")", R"("a")", R"("fooBar,baz.quxQuux")", R"("foo_bar")", R"("a,,b")", "1", "[]"}},
        {"dw", {"null", "1.5", R"("NaN")", "1", R"("x")", "{}", "[]"}},
        {"fw", {"null", "1.5", "1e39", R"("Infinity")"}},
        {"i64w", {"null", "1", R"("-9223372036854775808")", "1.5", "9223372036854775808"}},
        {"u64w", {"null", "1", "-1", R"("18446744073709551615")"}},
        {"i32w", {"null", "1", "2147483648", R"("7")"}},
        {"u32w", {"null", "1", "-1"}},
        {"bw", {"null", "true", R"("true")", "1"}},
        {"sw", {"null", R"("x")", "1", "{}"}},
        {"byw", {"null", R"("QUJD")", R"("-_")", R"("%")"}},
        {"em", {"null", "{}", R"({"a":1})", "[]", "1"}},
        {"nv", {"null", R"("NULL_VALUE")", "0", "1", R"("x")"}},
        {"rany", {"[]", "[null]", R"([{"@type":"type.googleapis.com/w.W","i32":1},{}])"}},
        {"rv", {"[]", "[null]", R"([1,"a",[2,[3]],{"b":null}])", "1", "null"}},
        {"rts", {"[]", R"(["1970-01-01T00:00:00Z","1970-01-01T00:00:01Z"])", R"(["x"])", "[null]"}},
        {"ri32w", {"[]", "[1,2]", "[null]", "[[1]]"}},
        {"mv", {"{}", R"({"a":null,"b":1,"c":[1],"d":{"e":"f"}})", "[]"}},
        {"rnv", {"[]", "[null]", R"(["NULL_VALUE",0])"}},
    };
    // Each value becomes the one member of an object, so "ts" with 0 is read as {"ts":0}. It is
    // read twice, with unknown members ignored and refused, since that setting decides cases such
    // as {"a":1} for Empty.
    for (const auto& [field, cases] : values)
        for (const auto& value : cases)
            for (const bool ignore : {true, false})
                expect_read_as_library(*m_w, "{\"" + field + "\":" + value + "}", ignore);
}

// Here the value has no field around it: the text's first token already belongs to the well-known
// type. This is a path of its own, because the form must be chosen from the message's type and not
// from a field's, and because a null at the top has no field to leave unset.
TEST_F(json_reader, a_well_known_type_is_read_as_the_whole_text)
{
    const std::vector<std::pair<std::string, std::vector<std::string>>> texts = {
        {"google.protobuf.Value", {"null", "1", R"("x")", "[1,{}]", R"({"a":1})", "true"}},
        {"google.protobuf.Struct", {"{}", R"({"a":[1]})", "[]", "1", "null"}},
        {"google.protobuf.ListValue", {"[]", "[[]]", "{}"}},
        {"google.protobuf.Timestamp", {R"("1970-01-01T00:00:00Z")", "1", "{}", "null"}},
        {"google.protobuf.Duration", {R"("3s")", R"("-0.5s")", "{}"}},
        {"google.protobuf.FieldMask", {R"("a.b,c")", "{}"}},
        {"google.protobuf.Int32Value", {"5", R"("5")", "null", "{}"}},
        {"google.protobuf.StringValue", {R"("x")", "5"}},
        {"google.protobuf.Empty", {"{}", R"({"a":1})", "1"}},
        {"google.protobuf.Any",
         {"{}", R"({"@type":"type.googleapis.com/google.protobuf.Int32Value","value":5})",
          R"({"@type":"type.googleapis.com/w.W","s":"x"})"}},
    };
    for (const auto& [name, cases] : texts)
        for (const auto& text : cases)
            expect_read_as_library(prototype(name), text);
}

// The rewritten text replaces a repeated member whole, so the reader must clear what the first one
// set and not merge into it, as protobuf's wire format would. {"w":{"i32":1},"w":{"s":"x"}} has to
// end with "s" alone, {"ri32":[1],"ri32":[2,3]} with 2 and 3, and a null given last leaves the
// field unset.
TEST_F(json_reader, a_member_given_twice_counts_once_the_last_one_as_the_rewritten_text_has_it)
{
    for (const char* text : {R"({"i32":1,"i32":2})", R"({"i32":1,"i32":null})", R"({"w":{"i32":1},"w":{"s":"x"}})",
                             R"({"ri32":[1],"ri32":[2,3]})", R"({"oa":"x","oa":"y"})", R"({"oa":"x","ob":null,"ob":2})",
                             R"({"ms":{"a":"1","a":"2"}})", R"({"mw":{"a":{"i32":1},"a":{"s":"x"}}})",
                             R"({"st":{"a":1,"a":{"b":2}}})", R"({"v":1,"v":"x"})", R"({"rw":[{"i32":1}],"rw":[]})"})
        expect_read_as_library(*m_w, text);
    // The rest keeps the text's order: of one field's two names, the last
    // given wins (the library's sorted text would take "two_words").
    std::unique_ptr<gp::Message> ours(m_w->New());
    // "two_words" and its JSON name "twoWords" are two different names to a JSON parser but one
    // field to the reader. "W" is byte 0x57 and "_" is 0x5F, so sorting puts "twoWords" first and
    // would turn this text round. That is why the expected result is written out here and not
    // taken from the library.
    ASSERT_TRUE(pb::read_json(R"({"two_words":"b","twoWords":"a"})", *ours, {}).ok());
    EXPECT_EQ("two_words: \"a\"", ours->ShortDebugString());
}

// A JSON member name is a string whatever the map's key type, so the reader has to turn it into an
// int32, uint64 or bool itself. The texts probe what that conversion takes: the ends of the ranges
// (-2147483648, 18446744073709551615), one past an end (2147483648, and -1 for an unsigned key),
// an empty name, a leading space, a fraction and an exponent.
TEST_F(json_reader, map_keys_of_numbers_and_booleans_are_read_from_their_text_as_the_library_reads_them)
{
    // (Read as strings, these failed a reflection check: the process ended.)
    for (const char* text :
         {R"({"mi":{"1":{"i32":1},"-2147483648":{},"1":{"s":"x"}}})", R"({"mi":{"2147483648":{}}})",
          R"({"mi":{"x":{}}})", R"({"mi":{"1.0":{}}})", R"({"mi":{" 1":{}}})", R"({"mi":{"":{}}})",
          R"({"mi":{"1e2":{}}})", R"({"mu":{"18446744073709551615":"a","-1":"b"}})", R"({"mu":{"0":"a","0":null}})",
          R"({"mb":{"true":1,"false":2,"true":3}})", R"({"mb":{"t":1,"NO":2}})", R"({"mb":{"maybe":1}})"})
        expect_read_as_library(*m_w, text, false);
    // Two texts of one key are that key once, its last value (the
    // library's dynamic message keeps both entries until it is written).
    std::unique_ptr<gp::Message> ours(m_w->New());
    // "01" and "1" differ as names but are both the key 1, as "yes" and "TRUE" are both true. The
    // repeat has to be noticed after conversion, so comparing the names' bytes would not do. The
    // second value replaces the first whole: the entry for 1 has "s" and no "i32".
    ASSERT_TRUE(pb::read_json(R"({"mi":{"01":{"i32":1},"1":{"s":"x"}},"mb":{"yes":1,"TRUE":2}})", *ours, {}).ok());
    EXPECT_EQ(R"(mi { key: 1 value { s: "x" } } mb { key: true value: 2 })", ours->ShortDebugString());
}

// This follows the two steps a caller takes when one member's type is known only after the others
// are read. The first read fills the envelope and notes where the set-aside value starts. The
// second reads from that offset into another message, without the value having been copied out.
TEST_F(json_reader, a_set_aside_member_is_found_where_its_value_starts_and_read_there_alone)
{
    // One envelope text with what the first read should report about its "payload" member.
    struct case_t {
        std::string text;
        bool found;
        std::string value;  // the text from the offset on, up to the value's end
    };
    // The offset counts from the first byte of the text as given. In the first case the value
    // starts at 19. In the second the spaces after the colon are passed over, giving 14. The third
    // has two payloads, and the last one's offset, 23, counts. A payload inside "w" is not at the
    // top level and is not found. In the last case the three bytes of the byte order mark count
    // too: 3 + 11 = 14.
    const std::vector<case_t> cases = {
        {R"({"s":"a","payload":{"i32":1},"i32":2})", true, R"({"i32":1})"},
        {R"({"payload" :  [1,2] ,"s":"x"})", true, "[1,2]"},
        {R"({"payload":1,"payload":{"s":"last"}})", true, R"({"s":"last"})"},
        {R"({"w":{"payload":1}})", false, ""},
        {R"({"payload":null})", true, "null"},
        {"\xef\xbb\xbf{\"payload\":\"x\"}", true, R"("x")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::unique_ptr<gp::Message> envelope(m_w->New());
        pb::json_read_options options;
        options.set_aside = "payload";
        // w.W has no field called "payload", so the nested one in {"w":{"payload":1}} is an
        // unknown member there. Without this setting that text would be refused before the test
        // could see that nothing was found.
        options.ignore_unknown_fields = true;
        const auto result = pb::read_json(c.text, *envelope, options);
        ASSERT_TRUE(result.ok()) << result.refusal;
        // Asserted before the offset is used, as the offset means something only for a member that
        // was found.
        ASSERT_EQ(c.found, result.set_aside_found);
        if (!c.found)
            continue;
        EXPECT_EQ(c.value, c.text.substr(result.set_aside_offset, c.value.size()));
        // Read alone from there, what follows it unread.
        pb::json_read_options alone;
        // The view runs to the end of the envelope, so after the value come bytes such as
        // ,"i32":2} that make no JSON by themselves. With this option the read ends with the first
        // value and does not refuse them.
        alone.first_value_only = true;
        alone.ignore_unknown_fields = true;
        std::unique_ptr<gp::Message> payload(m_w->New());
        const auto read = pb::read_json(std::string_view(c.text).substr(result.set_aside_offset), *payload, alone);
        // w.W is read from an object, so the array, the null and the string have to be refused
        // here, although the first read passed over them without complaint.
        if (c.value.front() == '{') {
            ASSERT_TRUE(read.ok()) << read.refusal;
            std::unique_ptr<gp::Message> expected(m_w->New());
            // The value cut out by hand is read as a whole text and gives the message to expect.
            // Equal bytes show that nothing after the value, such as the envelope's own "i32":2,
            // got into the payload.
            ASSERT_TRUE(pb::read_json(c.value, *expected, {}).ok());
            EXPECT_EQ(deterministic_bytes(*expected), deterministic_bytes(*payload));
        } else {
            EXPECT_FALSE(read.ok()) << "not an object";
        }
    }
    // The set-aside member's value is never read: a value the type would
    // refuse passes.
    std::unique_ptr<gp::Message> envelope(m_w->New());
    pb::json_read_options options;
    // Unlike "payload", this name is a field of the type, so setting a member aside comes before
    // looking it up as a field.
    options.set_aside = "i32";
    EXPECT_TRUE(pb::read_json(R"({"i32":"not a number"})", *envelope, options).ok());
    // The caller's type decides: a top-level "@type" is skipped, a nested
    // one is not.
    pb::json_read_options typed;
    // Unknown members are not ignored in these options, so it is the skipping alone that lets the
    // top-level "@type" pass. The nested one is refused as a name w.W does not have.
    typed.skip_type_member = true;
    EXPECT_TRUE(pb::read_json(R"({"@type":"x","i32":1})", *envelope, typed).ok());
    EXPECT_FALSE(pb::read_json(R"({"w":{"@type":"x"}})", *envelope, typed).ok());
    // A Struct takes any member name, so an "@type" that was not skipped would show up as one of
    // its fields and not as a refusal. The expected text has "a" alone, and the skipped value is
    // an object, which must be passed over to its end.
    std::unique_ptr<gp::Message> structure(prototype("google.protobuf.Struct").New());
    ASSERT_TRUE(pb::read_json(R"({"@type":{"deep":[1]},"a":1})", *structure, typed).ok());
    EXPECT_EQ(R"(fields { key: "a" value { number_value: 1 } })", structure->ShortDebugString());
}

// Each text puts something very long where a message might quote it: a name, a value, a type, or
// the path down to the fault. A refusal built from the whole of any of them would be as large as
// what the client sent.
TEST_F(json_reader, a_refusal_quotes_a_few_dozen_bytes_whatever_the_client_sent)
{
    // 1 MiB, about a thousand times the limit checked below, so a single full quotation cannot
    // slip under it.
    const std::string mega(1 << 20, 'k');
    // Six bytes of text for each control character: 600,000 bytes that decode to 100,000. A cut
    // made before escaping for display would let the quotation grow again, so this is a case apart
    // from plain letters.
    const std::string escapes = [] {
        std::string text;
        for (int i = 0; i < 100000; ++i)
            text += "\\u0001";
        return text;
    }();
    // A level opens five objects and the second loop closes five for each, so the braces balance.
    // With 12 levels and keys of 1000 bytes, the names given twice a level come to 24,000 bytes.
    const auto nest = [&](int levels, const std::string& key) {
        std::string text;
        for (int i = 0; i < levels; ++i)
            text += "{\"w\":{\"ms\":{\"" + key + "\":{\"mw\":{\"" + key + "\":";
        text += "{\"i32\":\"x\"}";
        for (int i = 0; i < levels; ++i)
            text += "}}}}}";
        return text;
    };
    // Some of these break JSON's syntax (a comma before the closing brace, a string without an
    // end), others are sound JSON that does not fit the field. Both kinds of message have to keep
    // to the limit.
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"unknown key", "{\"" + mega + "\":1}"},
        {"string as int32", "{\"i32\":\"" + mega + "\"}"},
        {"escapes as int32", "{\"i32\":\"" + escapes + "\"}"},
        {"number as string", "{\"s\":1" + std::string(300, '0') + "}"},
        {"map key", "{\"ms\":{\"" + mega + "\":1}}"},
        {"Struct key", "{\"st\":{\"" + mega + "\":{\"a\":1e999}}}"},
        {"enum name", "{\"nv\":\"" + mega + "\"}"},
        {"Any type", "{\"any\":{\"@type\":\"" + mega + "\"}}"},
        {"syntax after a long string", "{\"s\":\"" + mega + "\",}"},
        {"unterminated string", "{\"s\":\"" + mega},
        {"deep path of long keys", nest(12, std::string(1000, 'p'))},
        {"timestamp", "{\"ts\":\"" + mega + "\"}"},
    };
    for (const auto& [name, text] : texts) {
        SCOPED_TRACE(name);
        std::unique_ptr<gp::Message> message(m_w->New());
        // Default options, under which an unknown member is refused: the first text depends on it.
        const auto result = pb::read_json(text, *message, {});
        ASSERT_EQ(outcome::refused, result.result);
        EXPECT_FALSE(result.refusal.empty());
        // The limit is on the whole refusal, with its own words and the path as well as the
        // quotation. On a failure the refusal is itself cut to 2000 bytes for the output.
        EXPECT_LT(result.refusal.size(), 1024u) << result.refusal.substr(0, 2000);
    }
}

// --- the room -----------------------------------------------------------------------

using vyro::util::testing::watching_room;

// Joins as many parts with commas as keep the text below the given size, then takes off the last
// comma and adds the tail. For {"rw":[ with {} and ]}, a limit of 20 gives three parts and 17
// bytes: {"rw":[{},{},{}]}. A fourth would make exactly 20 and is left out. If no part fits, the
// result is head and tail. The head must not be empty, as its last character is looked at.
std::string repeated(const std::string& head, const std::string& part, const std::string& tail, std::size_t bytes)
{
    std::string text = head;
    while (text.size() + part.size() + tail.size() < bytes) {
        text += part;
        text += ',';
    }
    if (text.back() == ',')
        text.pop_back();
    return text + tail;
}

// On the heap, and on an arena as the API reads a client's payload (where a
// repeated field's old arrays stay, and blocks' ends go unused): a test each,
// each some minutes under the sanitizers.
class json_reader_room : public json_reader, public ::testing::WithParamInterface<bool> {};

// For each shape the order matters: read with the room, write the message while it still stands,
// then take the last measurement, and only then compare what was granted with what the heap took.
TEST_P(json_reader_room, what_a_read_holds_is_asked_for_before_it_is_taken_for_texts_of_every_shape)
{
    const bool on_arena = GetParam();
    // About 4 MB each: of many small values (what costs a message most,
    // each a block of its own), of few long ones, nested, and not read; the
    // maps and the large sub-messages in generated types, as a route's
    // payload is (a generated map is copied when the message is written).
    constexpr std::size_t size = 4 << 20;
    // Like repeated(), but for members of an object, whose names must differ: with one name, each
    // member would replace the one before and the map would hold a single entry. The keys are 0,
    // 1, 2 and so on. The last comma is overwritten with the brace that closes the map, and the
    // tail closes the object around it. The text ends a little over the size, not under it.
    const auto numbered = [](const std::string& head, const std::string& value, const std::string& tail) {
        std::string text = head;
        for (int key = 0; text.size() < size; ++key)
            text += "\"" + std::to_string(key) + "\":" + value + ",";
        text.back() = '}';
        return text + tail;
    };
    const gp::Message& integrations = *gp::MessageFactory::generated_factory()->GetPrototype(
        gp::DescriptorPool::generated_pool()->FindMessageTypeByName("vyro.protocol.integrations.Integrations"));
    const gp::Message& install = *gp::MessageFactory::generated_factory()->GetPrototype(
        gp::DescriptorPool::generated_pool()->FindMessageTypeByName("vyro.protocol.integrations.Install"));
    const gp::Message& states = *gp::MessageFactory::generated_factory()->GetPrototype(
        gp::DescriptorPool::generated_pool()->FindMessageTypeByName("vyro.protocol.integrations.IntegrationStates"));
    ASSERT_NE(nullptr, &integrations);
    // The prototypes pointed to belong to their factories, the fixture's or the generated one.
    struct shape {
        const char* name;
        const gp::Message* type;
        std::string text;
    };
    // What matters is how much memory a byte of text can call for. "{}," is three bytes, so 4 MiB
    // make about 1.4 million sub-messages, and "0," is two, so about 2.1 million numbers of four
    // or eight bytes. The long strings are the opposite case, one large block. The bytes text is
    // kept to a multiple of four characters, as base64 has it, and decodes to 3 MiB.
    const std::vector<shape> shapes = {
        {"empty sub-messages", m_w, repeated("{\"rw\":[", "{}", "]}", size)},
        {"empty generated sub-messages", &integrations, repeated("{\"integrations\":[", "{}", "]}", size)},
        {"empty Values", m_w, repeated("{\"rv\":[", "{}", "]}", size)},
        {"empty Anys", m_w, repeated("{\"rany\":[", "{}", "]}", size)},
        {"empty lists in a ListValue", m_w, repeated("{\"lv\":[", "[]", "]}", size)},
        {"zeros", m_w, repeated("{\"ri32\":[", "0", "]}", size)},
        {"doubles", m_w, repeated("{\"rd\":[", "0", "]}", size)},
        {"empty strings", m_w, repeated("{\"rs\":[", "\"\"", "]}", size)},
        {"map entries", &install, numbered("{\"customTags\":{", "\"\"", "}")},
        {"map of messages", &states, numbered("{\"integrations\":{", "{\"installed\":true}", "}")},
        {"Struct members", m_w, numbered("{\"st\":{", "{}", "}")},
        {"one long string", m_w, "{\"s\":\"" + std::string(size, 'x') + "\"}"},
        {"long bytes", m_w, "{\"by\":\"" + std::string(size / 4 * 4, 'Q') + "\"}"},
        {"arrays in arrays", m_w, repeated("{\"ri32\":[", "[[[[[[[[[[1,2],3],4],5],6],7],8],9],0],1]", "]}", size)},
        {"unknown members", m_w, repeated("{\"nope\":[", "{\"a\":[{}]}", "]}", size)},
        {"Anys of sub-messages", m_w,
         repeated("{\"rany\":[", R"({"@type":"type.googleapis.com/w.W","rw":[{},{},{}]})", "]}", size)},
    };
    for (const auto& [name, type, text] : shapes) {
        SCOPED_TRACE(std::string(name) + (on_arena ? ", on an arena" : ""));
        // Made in both cases and left unused on the heap. It stands before the message, so it
        // outlives it, and a new one for each shape means no blocks are carried over from the
        // last.
        gp::Arena arena(pb::reading_arena_options());
        // Empty when the arena is used: the arena frees its own messages, and a unique_ptr to one
        // would free it a second time.
        std::unique_ptr<gp::Message> owned(on_arena ? nullptr : type->New());
        gp::Message* const message = on_arena ? type->New(&arena) : owned.get();
        watching_room room;
        pb::json_read_options options;
        options.ignore_unknown_fields = true;
        const auto result = pb::read_json(text, *message, options, &room);
        ASSERT_TRUE(result.ok()) << result.refusal;
        // Written, as the API packs a payload: a map is copied then.
        const std::string written = message->SerializeAsString();
        // Measured once more while the written bytes are still held, which is why their capacity
        // is part of the bound below.
        room.check();
        // Never more than it asked for, at any ask or once read and written
        // (with 64 KiB for the reader's own few objects, the bytes written,
        // which the API asks for apart, and an arena's last block, which
        // may stand part-used).
        EXPECT_LE(room.worst_excess(), written.capacity() + 64u * 1024 + (on_arena ? pb::reading_arena_block : 0))
            << "granted " << room.granted() << ", grown " << room.grown_peak();
        // Nor asking for wildly more than it takes: within four times the
        // heap it took, or a MiB.
        EXPECT_LE(room.granted(), 4 * room.grown_peak() + (1u << 20)) << "grown " << room.grown_peak();
        // In steps: a few dozen asks, not one a value.
        EXPECT_LT(room.asks(), 200);
    }
}

// Bool() gives false and then true, so both placements run as separate tests. The names are made
// of letters and underscores because GoogleTest allows nothing but letters, digits and underscores
// there.
INSTANTIATE_TEST_SUITE_P(placed, json_reader_room, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "on_a_reading_arena" : "on_the_heap";
});

// Being refused room is not the text's fault, so it has an outcome of its own, apart from a
// refusal. The text is sound JSON for w.W, as the read at the end shows.
TEST_F(json_reader, a_room_that_says_no_stops_the_read_and_leaves_the_message_as_it_was)
{
    // A part with its comma is 12 bytes, so 1 MiB holds about 87,000 sub-messages, each with a
    // string. They need more room than the largest limit below, 1 MiB, so even that one has to
    // stop the read partway.
    const std::string text = repeated("{\"rw\":[", "{\"s\":\"abc\"}", "]}", 1 << 20);
    for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{100 * 1024}, std::size_t{1 << 20}}) {
        SCOPED_TRACE(limit);
        std::unique_ptr<gp::Message> message(m_w->New());
        // The message starts with a value in it. From an empty one, a reader that cleared the
        // message on stopping would look the same as one that left it alone.
        message->GetReflection()->SetInt32(message.get(), m_w->GetDescriptor()->FindFieldByName("i32"), 7);
        const std::string before = deterministic_bytes(*message);
        watching_room room(limit);
        const auto result = pb::read_json(text, *message, {}, &room);
        ASSERT_EQ(outcome::no_room, result.result);
        EXPECT_EQ(before, deterministic_bytes(*message));
        // Where it stopped: before the end, past the start once it had room
        // for the first tokens.
        EXPECT_LT(result.offset, text.size());
        // With a limit of 0 or 1 the first ask may already fail, before a byte is read, so an
        // offset of 0 is right there.
        if (limit >= 100 * 1024)
            EXPECT_GT(result.offset, 0u);
    }
    // With room enough, the same text is read.
    std::unique_ptr<gp::Message> message(m_w->New());
    // The same text with no limit set: had it failed here too, the stops above would say nothing
    // about the room.
    watching_room room;
    EXPECT_TRUE(pb::read_json(text, *message, {}, &room).ok());
}

}  // namespace
