/*
 * Exercises the JSON and Any helpers of vyro::util::protobuf, mostly by comparing exact output
 * text. The fixture parses a schema into its own descriptor pool and makes dynamic messages from
 * it; a test fills one from protobuf text or JSON, calls a helper and checks the printed form. The
 * tests after the fixture's use the generated Any and StringValue classes to probe nesting depth,
 * type URLs and reader errors. A refused print shows as an empty string from to_string and as
 * parse_error from to_json; a refused read returns false.
 */
#include "vyro/util/protobuf.hpp"

#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>
#include "vyro/testing/scratch.hpp"

namespace {

namespace gp = google::protobuf;
namespace pb = vyro::util::protobuf;

// A schema of the test's own, built at run time: the helpers work through
// descriptors only, so they must handle a type that no generated code knows.
// `zeta_value` (1) is declared before `alpha_value` (2) on purpose.
constexpr const char* sample_schema = R"(
  name: "vyro_util_protobuf_test.proto" package: "vyro_test" syntax: "proto3"
  dependency: "google/protobuf/any.proto"
  message_type {
    name: "Sample"
    field { name: "zeta_value" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
    field { name: "alpha_value" number: 2 type: TYPE_INT64 label: LABEL_OPTIONAL }
    field { name: "flag" number: 3 type: TYPE_BOOL label: LABEL_OPTIONAL }
    field { name: "kind" number: 4 type: TYPE_ENUM type_name: ".vyro_test.Kind" label: LABEL_OPTIONAL }
    field { name: "items" number: 5 type: TYPE_STRING label: LABEL_REPEATED }
    field { name: "child" number: 6 type: TYPE_MESSAGE type_name: ".vyro_test.Sample" label: LABEL_OPTIONAL }
    field { name: "payload" number: 7 type: TYPE_MESSAGE type_name: ".google.protobuf.Any" label: LABEL_OPTIONAL }
    field { name: "data" number: 8 type: TYPE_BYTES label: LABEL_OPTIONAL }
    field { name: "tags" number: 9 type: TYPE_MESSAGE type_name: ".vyro_test.Sample.TagsEntry" label: LABEL_REPEATED }
    nested_type {
      name: "TagsEntry"
      field { name: "key" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "value" number: 2 type: TYPE_STRING label: LABEL_OPTIONAL }
      options { map_entry: true }
    }
  }
  enum_type { name: "Kind" value { name: "KIND_NONE" number: 0 } value { name: "KIND_BIG" number: 1 } }
)";

// Owns what the dynamic messages depend on. A message from sample() uses reflection data owned by
// m_factory and descriptors owned by m_pool, so it must not outlive the fixture; locals of a test
// body meet this.
class protobuf_json : public ::testing::Test {
protected:
    // The generated pool serves as underlay, so the schema's import of any.proto resolves to the
    // compiled-in descriptor.
    protobuf_json() : m_pool(gp::DescriptorPool::generated_pool()), m_factory(&m_pool)
    {
        gp::FileDescriptorProto file;
        EXPECT_TRUE(gp::TextFormat::ParseFromString(sample_schema, &file));
        // BuildFile returns null when the schema has an error, such as an unresolved type_name.
        // The lookup below would then give a null m_type, on which sample() cannot work.
        EXPECT_NE(m_pool.BuildFile(file), nullptr);
        // Any comes from the generated pool, so with this set the factory hands out its compiled
        // class instead of building a dynamic one.
        m_factory.SetDelegateToGeneratedFactory(true);
        m_type = m_pool.FindMessageTypeByName("vyro_test.Sample");
    }

    // Clones the factory's prototype and merges protobuf text into it. The parse is checked with
    // EXPECT because ASSERT needs a function returning void; a bad text therefore fails the test
    // but still yields a message.
    std::unique_ptr<gp::Message> sample(const std::string& text = "")
    {
        std::unique_ptr<gp::Message> message(m_factory.GetPrototype(m_type)->New());
        EXPECT_TRUE(gp::TextFormat::ParseFromString(text, message.get())) << text;
        return message;
    }

    const boost::filesystem::path& scratch() const { return m_scratch.path(); }

    // Must stay declared before m_factory: the factory is constructed with its address, and
    // reverse destruction lets the factory go while the pool still exists.
    gp::DescriptorPool m_pool;
    gp::DynamicMessageFactory m_factory;
    const gp::Descriptor* m_type = nullptr;
    const vyro::testing::scratch_folder m_scratch{"vyro-protobuf"};
};

TEST_F(protobuf_json, defaults_are_left_out_or_all_printed)
{
    auto message = sample();
    EXPECT_EQ(pb::to_string(*message, false, false), "{}");
    // The first flag prints fields that sit at their default, the second asks for indentation.
    // `child` and `payload` are absent even so, since unset message fields have presence and no
    // default to print. The int64 zero is quoted, as the JSON mapping writes 64-bit integers as
    // strings.
    EXPECT_EQ(pb::to_string(*message, true, false),
              R"({"zetaValue":"","alphaValue":"0","flag":false,"kind":"KIND_NONE","items":[],"data":"","tags":{}})");
    EXPECT_EQ(pb::to_json(*message, false), nlohmann::json::object());
}

TEST_F(protobuf_json, printer_keeps_schema_order_and_json_value_sorts)
{
    // The number is 2^53 + 1, which a double cannot hold: it would round to 9007199254740992. Its
    // last digit survives only because it travels as a string.
    auto message = sample(R"(zeta_value: "z" alpha_value: 9007199254740993)");
    EXPECT_EQ(pb::to_string(*message, false, false), R"({"zetaValue":"z","alphaValue":"9007199254740993"})");
    // nlohmann::json keeps object members in a sorted map, so alphaValue comes first here although
    // the printer wrote zetaValue first.
    EXPECT_EQ(pb::to_json(*message, false).dump(), R"({"alphaValue":"9007199254740993","zetaValue":"z"})");
    EXPECT_EQ(pb::to_json_snake_case(*message, false), pb::to_json(*message, false));
}

TEST_F(protobuf_json, indent_is_one_space_per_level_with_a_final_line_break)
{
    // The text gives `child` before `items`, yet the output follows the schema, where items is 5
    // and child is 6. The element "a" sits two levels deep and so gets two spaces.
    auto message = sample(R"(zeta_value: "z" child { flag: true } items: "a")");
    EXPECT_EQ(pb::to_string(*message, false, true),
              "{\n \"zetaValue\": \"z\",\n \"items\": [\n  \"a\"\n ],\n \"child\": {\n  \"flag\": true\n }\n}\n");
}

TEST_F(protobuf_json, non_ascii_text_is_written_as_utf8)
{
    auto message = sample("zeta_value: \"\xC3\xA9\xE2\x82\xAC\"");
    EXPECT_EQ(pb::to_json(*message, false).dump(), "{\"zetaValue\":\"\xC3\xA9\xE2\x82\xAC\"}");
}

TEST_F(protobuf_json, unknown_members_are_ignored_only_when_asked)
{
    auto message = sample();
    gp::util::Status status;
    // The two flags are, in order, ignoring unknown members and matching enum names without regard
    // to case; the status pointer is optional.
    EXPECT_TRUE(pb::proto_from_json_string(R"({"flag":true,"nope":1})", message.get(), true, false, &status));
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(pb::to_string(*message, false, false), R"({"flag":true})");

    // The known member comes first on purpose: a reader filling the target as it goes would
    // already have cleared `flag` when it met `nope`.
    EXPECT_FALSE(pb::proto_from_json_string(R"({"flag":false,"nope":1})", message.get(), false, false, &status));
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(pb::to_string(*message, false, false), R"({"flag":true})") << "a failed read changes nothing";
    EXPECT_FALSE(pb::proto_from_json_string(R"({"flag":false,"nope":1})", message.get(), false, false));
}

TEST_F(protobuf_json, reading_accepts_field_names_and_numbers_as_strings)
{
    auto message = sample();
    ASSERT_TRUE(pb::proto_from_json_string(R"({"zeta_value":"z","alpha_value":"12"})", message.get(), false, false));
    EXPECT_EQ(pb::to_string(*message, false, false), R"({"zetaValue":"z","alphaValue":"12"})");
    // A bare number is accepted as well as a quoted one. The zeta_value of the first read is not
    // in this text, so a merging reader would leave it behind.
    ASSERT_TRUE(pb::proto_from_json_string(R"({"alphaValue":12})", message.get(), false, false));
    EXPECT_EQ(pb::to_string(*message, false, false), R"({"alphaValue":"12"})") << "a read replaces the whole message";
}

TEST_F(protobuf_json, enum_names_match_case_only_when_asked)
{
    auto message = sample();
    EXPECT_FALSE(pb::proto_from_json_string(R"({"kind":"kind_big"})", message.get(), false, false));
    ASSERT_TRUE(pb::proto_from_json_string(R"({"kind":"kind_big"})", message.get(), false, true));
    // The printed name is the schema's spelling, not the one that was read, because the field
    // stores the enum's number.
    EXPECT_EQ(pb::to_string(*message, false, false), R"({"kind":"KIND_BIG"})");
}

TEST_F(protobuf_json, text_that_is_not_json_fails)
{
    auto message = sample();
    // Unknown members are ignored here, so each failure comes from the shape of the text. `[]` and
    // `null` are valid JSON but not objects, and the last text has a complete object followed by a
    // stray token.
    for (const char* text : {"", "{", "{\"flag\":}", "[]", "null", "{\"flag\":true} x"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(pb::proto_from_json_string(text, message.get(), true, false));
    }
}

TEST_F(protobuf_json, file_reading)
{
    const auto folder = scratch();
    const auto good = folder / "good.json";
    const auto empty = folder / "empty.json";
    // The temporary stream is destroyed at the end of the statement, which closes the file, so its
    // content is in place before the first read.
    std::ofstream(good.string()) << R"({"zetaValue":"from file"})";
    std::ofstream(empty.string()).flush();

    auto message = sample(R"(flag: true)");
    // A marker no read would produce: if it survives, the helper did not write the status.
    gp::util::Status status(gp::util::StatusCode::kInternal, "untouched");
    // A missing file, an empty one and a folder fail before the JSON reader runs, leaving status
    // and message alone. A caller must therefore go by the return value; the status may still hold
    // an earlier result.
    for (const auto& path : {folder / "missing.json", empty, folder}) {
        SCOPED_TRACE(path.string());
        EXPECT_FALSE(pb::proto_from_json_file(path, message.get(), true, false, &status));
        EXPECT_EQ(status.message(), "untouched");
        EXPECT_EQ(pb::to_string(*message, false, false), R"({"flag":true})");
    }
    ASSERT_TRUE(pb::proto_from_json_file(good, message.get(), true, false, &status));
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(pb::to_string(*message, false, false), R"({"zetaValue":"from file"})");

    // Opening for output truncates, so the file now holds only this unfinished object. The status
    // was OK after the previous read, so a failing one shows that a parse error, unlike an
    // unreadable file, is reported through it.
    std::ofstream(good.string()) << R"({"zetaValue":)";
    EXPECT_FALSE(pb::proto_from_json_file(good, message.get(), true, false, &status));
    EXPECT_FALSE(status.ok());
}

TEST_F(protobuf_json, null_target_stops_the_program)
{
    EXPECT_DEATH(pb::proto_from_json_string("{}", nullptr, true, false), "proto_message");
    // x.json is not created, so the null check has to come before the file is opened; otherwise
    // the call would just return false.
    EXPECT_DEATH(pb::proto_from_json_file(scratch() / "x.json", nullptr, true, false), "proto_message");
}

TEST_F(protobuf_json, unresolvable_any_fails_the_print)
{
    // The schema defines no vyro_test.Nowhere, so the payload's type cannot be looked up and its
    // bytes cannot be turned into JSON.
    auto message = sample(R"(payload { type_url: "type.googleapis.com/vyro_test.Nowhere" value: "\010\001" })");
    EXPECT_EQ(pb::to_string(*message, true, true), "");
    EXPECT_THROW(pb::to_json(*message, true), nlohmann::json::parse_error);
}

// The library's printer drops bytes that are not UTF-8 without a word; the
// helpers refuse such a message instead, wherever the text sits.
TEST_F(protobuf_json, text_that_is_not_utf8_is_refused_wherever_it_sits)
{
    // The cases sit on the edges of UTF-8. F4 8F BF BF is U+10FFFF, while F4 90 80 80 would be
    // U+110000; ED A0 80 would be the surrogate U+D800; C0 80 spends two bytes on U+0000. In E2 28
    // A1 the second byte lacks the leading bits 10.
    const struct {
        const char* label;
        const char* text;
        bool valid;
    } utf8_cases[] = {
        {"ascii", "plain", true},
        {"two bytes", "\xC3\xA9", true},
        {"three bytes", "\xE2\x82\xAC", true},
        {"four bytes", "\xF0\x9F\x98\x80", true},
        {"largest code point", "\xF4\x8F\xBF\xBF", true},
        {"lone continuation", "\x80", false},
        {"overlong two-byte", "\xC0\x80", false},
        {"overlong three-byte", "\xE0\x80\x80", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
        {"cut short", "a\xE2\x82", false},
        {"bad continuation", "\xE2\x28\xA1", false},
        {"invalid lead byte", "\xFF", false},
    };
    for (const auto& u : utf8_cases) {
        SCOPED_TRACE(u.label);
        auto message = sample();
        // Reflection stores the bytes as they are, with no text-format escaping in between.
        message->GetReflection()->SetString(message.get(), m_type->FindFieldByName("zeta_value"), u.text);
        EXPECT_EQ(pb::has_valid_utf8(*message), u.valid);
        EXPECT_EQ(pb::to_string(*message, false, false).empty(), !u.valid);
    }

    gp::StringValue bad_payload;
    bad_payload.set_value("\xFF");
    // Serialized, this is 0A 01 FF. Inside an Any these are plain bytes, so the bad text is found
    // only by unpacking the payload according to its type URL.
    const std::string bad_payload_bytes = bad_payload.SerializePartialAsString();
    auto any_with = [&](const std::string& bytes) {
        auto message = sample();
        gp::Message* any = message->GetReflection()->MutableMessage(message.get(), m_type->FindFieldByName("payload"));
        any->GetReflection()->SetString(any, any->GetDescriptor()->FindFieldByName("type_url"),
                                        "type.googleapis.com/google.protobuf.StringValue");
        any->GetReflection()->SetString(any, any->GetDescriptor()->FindFieldByName("value"), bytes);
        return message;
    };
    // In these texts the parser receives the escape \377 and turns it into the single byte FF.
    // Each entry puts it where a check of only the top-level singular strings would miss it.
    const struct {
        const char* label;
        std::unique_ptr<gp::Message> message;
    } places[] = {
        {"repeated element", sample("items: [\"a\", \"\\377\"]")},
        {"nested message", sample("child { child { zeta_value: \"\\377\" } }")},
        {"map key", sample("tags { key: \"\\377\" value: \"v\" }")},
        {"map value", sample("tags { key: \"k\" value: \"\\377\" }")},
        {"packed payload", any_with(bad_payload_bytes)},
    };
    for (const auto& p : places) {
        SCOPED_TRACE(p.label);
        EXPECT_FALSE(pb::has_valid_utf8(*p.message));
        EXPECT_EQ(pb::to_string(*p.message, true, true), "");
        EXPECT_THROW(pb::to_json(*p.message, true), nlohmann::json::parse_error);
    }

    // Bytes fields hold data, not text.
    auto data = sample("data: \"\\377\\376\"");
    EXPECT_TRUE(pb::has_valid_utf8(*data));
    // FF FE in base64: the six-bit groups 63, 63 and 56 give `//4`, and one `=` pads the missing
    // third byte.
    EXPECT_EQ(pb::to_string(*data, false, false), R"({"data":"//4="})");

    gp::StringValue good_payload;
    good_payload.set_value("ok");
    auto packed = any_with(good_payload.SerializeAsString());
    // StringValue has a JSON form of its own, a bare string, so the printer puts it under "value"
    // beside "@type".
    EXPECT_EQ(pb::to_string(*packed, false, false),
              R"({"payload":{"@type":"type.googleapis.com/google.protobuf.StringValue","value":"ok"}})");
}

}  // namespace

namespace {

// `levels` packed Any, each the payload of the next, around a StringValue:
// built outside in, in one pass, as a peer could send it.
std::string nested_any_bytes(std::size_t levels)
{
    const std::string any_url = "type.googleapis.com/google.protobuf.Any";
    const std::string string_url = "type.googleapis.com/google.protobuf.StringValue";
    // Seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes AC
    // 02. The do-while makes zero yield one byte.
    auto varint = [](std::size_t value) {
        std::string out;
        do {
            out += static_cast<char>((value & 0x7F) | (value > 0x7F ? 0x80 : 0));
            value >>= 7;
        } while (value != 0);
        return out;
    };
    gp::StringValue innermost;
    innermost.set_value("ok");
    // headers[k]: the type URL and the length of the value of the Any k
    // levels from the inside.
    std::vector<std::string> headers;
    std::size_t inner_size = innermost.ByteSizeLong();
    // Lengths are known only from the inside out. The StringValue takes 4 bytes; the first header
    // adds 1 + 1 + 47 + 1 + 1 = 51, so the next Any records a value of 55 bytes. 0A and 12 are the
    // tags of type_url and value.
    for (std::size_t k = 0; k < levels; ++k) {
        const std::string& url = k == 0 ? string_url : any_url;
        std::string header = "\x0A" + varint(url.size()) + url + "\x12" + varint(inner_size);
        inner_size += header.size();
        headers.push_back(std::move(header));
    }
    std::string bytes;
    // Emitting the headers in reverse puts the outermost first and copies each once, where packing
    // level by level would copy the whole payload again every time.
    for (auto it = headers.rbegin(); it != headers.rend(); ++it)
        bytes += *it;
    return bytes + innermost.SerializeAsString();
}

}  // namespace

TEST(protobuf_any, any_nested_in_bytes_is_refused_beyond_eight_levels_before_printing)
{
    for (std::size_t levels : {1u, 8u, 9u, 5000u}) {
        SCOPED_TRACE(levels);
        gp::Any any;
        // Parsing succeeds even at 5000 levels because an Any keeps its value as bytes: only the
        // outermost is decoded, and the parser's recursion limit does not come into play.
        ASSERT_TRUE(any.ParseFromString(nested_any_bytes(levels)));
        const bool accepted = levels <= 8;
        EXPECT_EQ(pb::has_valid_utf8(any), accepted);
        const std::string text = pb::to_string(any, false, false);
        EXPECT_EQ(text.empty(), !accepted);
        if (accepted) {
            EXPECT_NE(text.find(R"("value":"ok")"), std::string::npos) << text;
        }
    }
}

TEST(protobuf_any, an_any_whose_text_would_not_read_back_is_refused)
{
    // Printed, the inner Any loses its type: the text does not read back.
    gp::Any inner;
    inner.set_type_url("type.googleapis.com/vyro_test.Nowhere");
    inner.set_value("\x08\x01");
    gp::Any outer;
    // The outer Any names a type that resolves; the unknown one is a level further down, so
    // checking the outer URL alone would accept it.
    outer.PackFrom(inner);
    EXPECT_FALSE(pb::has_valid_utf8(outer));
    EXPECT_EQ(pb::to_string(outer, false, false), "");

    // The reader takes one prefix only; the printer writes any.
    gp::Any other_prefix;
    // Only the prefix is unusual: the same empty Any packed under the default prefix is accepted
    // below.
    other_prefix.PackFrom(gp::Any(), "example.com/types");
    EXPECT_FALSE(pb::has_valid_utf8(other_prefix));
    EXPECT_EQ(pb::to_string(other_prefix, false, false), "");

    const gp::Any empty;
    EXPECT_TRUE(pb::has_valid_utf8(empty));
    gp::Any packed_empty;
    // An Any without a type is accepted both alone and as a payload, and the text printed for the
    // packed one must read back.
    packed_empty.PackFrom(empty);
    const std::string text = pb::to_string(packed_empty, false, false);
    ASSERT_NE(text, "");
    gp::Any again;
    EXPECT_TRUE(pb::proto_from_json_string(text, &again, false, false)) << text;
}

// Found by fuzzing: the library's JSON reader throws from an internal check
// when a well-known type inside an Any is followed by another field.
TEST(protobuf_any, a_field_after_a_well_known_value_is_an_error_not_a_crash)
{
    const std::string documents[] = {
        R"({"@type": "type.googleapis.com/google.protobuf.Duration", "value": "1s", "extra": 1})",
        R"({"@type": "type.googleapis.com/google.protobuf.Struct", "value": {}, "value": {}})",
    };
    for (const auto& document : documents) {
        SCOPED_TRACE(document);
        gp::Any any;
        gp::util::Status status;
        // The failure must arrive as false with a status that is not OK and an untouched target;
        // an exception escaping the helper would fail the test here.
        EXPECT_FALSE(pb::proto_from_json_string(document, &any, false, false, &status));
        EXPECT_FALSE(status.ok());
        EXPECT_TRUE(any.type_url().empty());
    }
}
