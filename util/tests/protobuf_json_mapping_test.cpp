// The reflection reader and printer against the protobuf library's own JSON
// reader and printer, which they stand in for where an allocation may fail:
// the same documents accepted and refused, the same messages read, the same
// text written, over every kind of field, the JSON mapping's edge cases,
// every code point and every type of the product's schemas.
#include <cfloat>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protobuf_compare.hpp"

#include "vyro/protocol/registration.hpp"
#include "vyro/util/protobuf_json_printer.hpp"
#include "vyro/util/protobuf_json_reader.hpp"

namespace {

namespace gp = google::protobuf;
namespace pb = vyro::util::protobuf;
using field_t = gp::FieldDescriptor;

// Every kind of field: each scalar, repeated ones, maps of strings, messages
// and enums, a oneof, a two-word name and an Any.
constexpr const char* all_kinds_schema = R"(
  name: "t.proto" package: "t" syntax: "proto3" dependency: "google/protobuf/any.proto"
  message_type {
    name: "All"
    field { name: "i32" number: 1 type: TYPE_INT32 label: LABEL_OPTIONAL }
    field { name: "i64" number: 2 type: TYPE_INT64 label: LABEL_OPTIONAL }
    field { name: "u32" number: 3 type: TYPE_UINT32 label: LABEL_OPTIONAL }
    field { name: "u64" number: 4 type: TYPE_UINT64 label: LABEL_OPTIONAL }
    field { name: "s32" number: 5 type: TYPE_SINT32 label: LABEL_OPTIONAL }
    field { name: "fx32" number: 6 type: TYPE_FIXED32 label: LABEL_OPTIONAL }
    field { name: "d" number: 7 type: TYPE_DOUBLE label: LABEL_OPTIONAL }
    field { name: "f" number: 8 type: TYPE_FLOAT label: LABEL_OPTIONAL }
    field { name: "b" number: 9 type: TYPE_BOOL label: LABEL_OPTIONAL }
    field { name: "s" number: 10 type: TYPE_STRING label: LABEL_OPTIONAL }
    field { name: "by" number: 11 type: TYPE_BYTES label: LABEL_OPTIONAL }
    field { name: "e" number: 12 type: TYPE_ENUM type_name: ".t.E" label: LABEL_OPTIONAL }
    field { name: "ri32" number: 13 type: TYPE_INT32 label: LABEL_REPEATED }
    field { name: "rs" number: 14 type: TYPE_STRING label: LABEL_REPEATED }
    field { name: "re" number: 15 type: TYPE_ENUM type_name: ".t.E" label: LABEL_REPEATED }
    field { name: "rm" number: 16 type: TYPE_MESSAGE type_name: ".t.All" label: LABEL_REPEATED }
    field { name: "m" number: 17 type: TYPE_MESSAGE type_name: ".t.All" label: LABEL_OPTIONAL }
    field { name: "ms" number: 18 type: TYPE_MESSAGE type_name: ".t.All.MsEntry" label: LABEL_REPEATED }
    field { name: "mm" number: 19 type: TYPE_MESSAGE type_name: ".t.All.MmEntry" label: LABEL_REPEATED }
    field { name: "oa" number: 20 type: TYPE_STRING label: LABEL_OPTIONAL oneof_index: 0 }
    field { name: "ob" number: 21 type: TYPE_INT32 label: LABEL_OPTIONAL oneof_index: 0 }
    field { name: "two_words" number: 22 type: TYPE_STRING label: LABEL_OPTIONAL }
    field { name: "rd" number: 23 type: TYPE_DOUBLE label: LABEL_REPEATED }
    field { name: "rb" number: 24 type: TYPE_BYTES label: LABEL_REPEATED }
    field { name: "me" number: 25 type: TYPE_MESSAGE type_name: ".t.All.MeEntry" label: LABEL_REPEATED }
    field { name: "any" number: 26 type: TYPE_MESSAGE type_name: ".google.protobuf.Any" label: LABEL_OPTIONAL }
    field { name: "rf" number: 27 type: TYPE_FLOAT label: LABEL_REPEATED }
    field { name: "ru64" number: 28 type: TYPE_UINT64 label: LABEL_REPEATED }
    oneof_decl { name: "choice" }
    nested_type { name: "MsEntry" field { name: "key" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "value" number: 2 type: TYPE_STRING label: LABEL_OPTIONAL } options { map_entry: true } }
    nested_type { name: "MmEntry" field { name: "key" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "value" number: 2 type: TYPE_MESSAGE type_name: ".t.All" label: LABEL_OPTIONAL } options { map_entry: true } }
    nested_type { name: "MeEntry" field { name: "key" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "value" number: 2 type: TYPE_ENUM type_name: ".t.E" label: LABEL_OPTIONAL } options { map_entry: true } }
  }
  enum_type { name: "E" value { name: "E_NONE" number: 0 } value { name: "E_ONE" number: 1 } value { name: "E_TWO" number: 7 } }
)";

class json_mapping : public ::testing::Test {
protected:
    // The pool is layered over the generated one, which is where the schema's import of any.proto
    // is found. Each test gets a new pool, factory and prototype, so nothing built by one test
    // reaches the next.
    json_mapping() : m_pool(gp::DescriptorPool::generated_pool()), m_factory(&m_pool)
    {
        gp::FileDescriptorProto file;
        EXPECT_TRUE(gp::TextFormat::ParseFromString(all_kinds_schema, &file));
        EXPECT_NE(m_pool.BuildFile(file), nullptr);
        // Any comes from the generated pool, so with this setting a dynamic t.All holds the
        // compiled Any class.
        m_factory.SetDelegateToGeneratedFactory(true);
        m_all = m_factory.GetPrototype(m_pool.FindMessageTypeByName("t.All"));
    }

    // Declared before the factory, which keeps a pointer to it. Members are destroyed in reverse
    // order, so the factory and its prototypes go while the pool still exists.
    gp::DescriptorPool m_pool;
    gp::DynamicMessageFactory m_factory;
    // The factory's default instance of t.All, owned by the factory. Tests make their messages
    // from it with New() and must not use them after the fixture is gone.
    const gp::Message* m_all = nullptr;
};

using vyro::util::testing::deterministic_bytes;

// The reader and the library on the same document, with each set of
// options: both refuse, or both read the same message. A refusal leaves the
// message as it was.
void expect_read_as_library(const gp::Message& prototype, const std::string& text)
{
    // The library is given this parsed document written out again, while the reader gets the raw
    // text. Malformed JSON, or a bare number beyond a double such as 1e400, throws here before any
    // comparison. An integer past 64 bits, such as 18446744073709551616, becomes a double, so the
    // library sees 1.8446744073709552e+19.
    const auto document = nlohmann::json::parse(text);
    for (const bool ignore : {false, true})
        for (const bool any_case : {false, true}) {
            SCOPED_TRACE(text.substr(0, 200) + (ignore ? " ignoring unknown" : "") + (any_case ? " any case" : ""));
            std::unique_ptr<gp::Message> library(prototype.New());
            gp::util::JsonParseOptions options;
            options.ignore_unknown_fields = ignore;
            options.case_insensitive_enum_parsing = any_case;
            const bool library_read = gp::util::JsonStringToMessage(document.dump(), library.get(), options).ok();
            std::unique_ptr<gp::Message> ours(prototype.New());
            // The marker serves both outcomes. After a refusal it must still be there, and after a
            // successful read it must be gone unless the document sets it, so a reader that merged
            // into the old message would fail the comparison. This needs a string field named s in
            // the prototype, which t.All has.
            ours->GetReflection()->SetString(ours.get(), ours->GetDescriptor()->FindFieldByName("s"), "before");
            const std::string before = deterministic_bytes(*ours);
            pb::json_read_options read_options;
            read_options.ignore_unknown_fields = ignore;
            read_options.case_insensitive_enums = any_case;
            const auto read = pb::read_json(text, *ours, read_options);
            // A mismatch ends this call only. The calling loops go on to their next document, so
            // one run can report several differences.
            ASSERT_EQ(library_read, read.ok()) << read.refusal;
            if (library_read)
                EXPECT_TRUE(vyro::util::testing::same_message(*library, *ours)) << ours->ShortDebugString();
            else
                EXPECT_EQ(before, deterministic_bytes(*ours)) << "a refused document changed the message";
        }
}

TEST_F(json_mapping, every_field_kind_with_every_edge_value_is_read_as_the_library_reads_it)
{
    // The field two_words appears under its own name and under its JSON name twoWords. TwoWords is
    // neither of them, so it stands for a member that differs from a known name only in case.
    const std::vector<std::string> fields = {
        "i32", "i64", "u32", "u64", "s32", "fx32", "d",  "f",        "b",         "s",  "by", "e",  "ri32",    "rs",
        "re",  "rm",  "m",   "ms",  "mm",  "oa",   "ob", "twoWords", "two_words", "rd", "rb", "me", "TwoWords"};
    // Several values sit one step past what a type can hold: 2147483648 is one above the largest
    // int32, 9007199254740993 is 2^53 + 1 and has no exact double, and 16777217 is 2^24 + 1 and
    // has no exact float. In base64, QQ== is the single byte A, while QR== gives the same byte but
    // leaves nonzero bits unused at the end. QUI= and QUJ= are such a pair for two bytes.
    const std::vector<std::string> values = {
        // numbers at and past every type's range, whole and not
        "0", "1", "-1", "1.0", "1.5", "1e2", "-0.0", "1e+20", "2147483647", "2147483648", "-2147483648", "-2147483649",
        "4294967295", "4294967296", "9223372036854775807", "9223372036854775808", "18446744073709551615",
        "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "9007199254740993", "16777217",
        "3.4028235e38", "3.5e38", "-3.5e38", "1e308", "1e-320", "0.1",
        // numbers, words and base64 as strings
        R"("0")", R"("1")", R"("-1")", R"("+1")", R"(" 1")", R"("1 ")", R"("1\n")", R"("\n1")", R"("\t1")", R"("01")",
        R"("1.0")", R"("1e2")", R"("0x10")", R"("Infinity")", R"("-Infinity")", R"("NaN")", R"("inf")", R"("nan")",
        R"("1e400")", R"("3.5e38")", R"("3.4028235e38")", R"("")", R"("abc")", R"("true")", R"("false")", R"("t")",
        R"("yes")", R"("Y")", R"("no")", R"("TRUE")", R"("-0")", R"("1\u0000x")", R"("4294967296")",
        R"("9223372036854775808")", R"("18446744073709551616")", R"("QQ==")", R"("QQ")", R"("QR==")", R"("Q")",
        R"("QUJD")", R"("QU JD")", R"("QUJD\n")", R"("-_-_")", R"("+/+/")", R"("-/")", R"("=")", R"("QQ=")",
        R"("QQ===")", R"("QQ==QQ==")", R"("QUI=")", R"("QUJ=")", R"("A===")",
        // enums by name, any case, number and number as text
        R"("E_ONE")", R"("e_one")", R"("E-ONE")", R"("E_NONE")", R"("7")", R"("3")", "3", "7", R"("E_TWO")",
        // other JSON kinds, and arrays and objects of them
        "true", "false", "null", "[]", "{}", "[1]", "[null]", R"(["a"])", "[[1]]", R"({"a":1})", R"({"a":"b"})",
        R"({"a":null})", R"({"a":{}})", R"({"i32":5})", R"([{"i32":5}])", "[{}]", R"({"k":{"i32":1}})",
        R"({"k":"E_ONE"})", R"({"k":7})", R"({"k":"nope"})", R"(["E_ONE",7,"x"])", "[1,2,3]", R"([1,"2",3.0])", "[1.5]",
        "[1,null]", "[true]", R"([0.5,"NaN"])", R"(["QQ==","x"])", R"([[{"i32":1}],[[{}]]])"};
    for (const auto& field : fields)
        for (const auto& value : values)
            expect_read_as_library(*m_all, "{\"" + field + "\":" + value + "}");
}

TEST_F(json_mapping, documents_as_a_whole_are_read_as_the_library_reads_them)
{
    // Each of these depends on more than one member or on the top-level value itself, which the
    // field-by-value test cannot reach because it wraps one member in an object.
    const std::vector<std::string> documents = {
        "{}", "[]", "5", R"("x")", "null", "true",
        // a oneof set twice, or once beside a null
        R"({"oa":"x","ob":1})", R"({"oa":"x","ob":null})", R"({"oa":null,"ob":1})", R"({"ob":0})",
        // one field by both its names; unknown members, deep ones too
        R"({"twoWords":"a","two_words":"b"})", R"({"nope":1})", R"({"nope":{"deep":[1,2,{"x":null}]}})",
        R"({"@type":"x","i32":1})", R"({"m":{"nope":1,"i32":2}})",
        R"({"i32":1,"i64":"2","m":{"i32":3,"m":{"s":"x"}},"rm":[{"i32":1},{}],"ms":{"a":"b","c":"d"},"mm":{"x":{"i32":1}}})",
        R"({"m":null,"rm":null,"ms":null})", R"({"ms":{"a":"b","":"c"}})", R"({"mm":{"a":null}})",
        R"({"me":{"a":"nope","b":"E_ONE"}})", R"({"re":["nope","E_ONE"]})", R"({"e":"nope","i32":1})"};
    for (const auto& document : documents)
        expect_read_as_library(*m_all, document);
    // An Any is read in its own JSON form.
    for (const char* document : {R"({"any":null})", R"({"any":{}})", R"({"i32":1,"any":{"@type":"x"}})",
                                 R"({"any":{"@type":"type.googleapis.com/t.All","i32":3,"rs":["a"]}})"})
        expect_read_as_library(*m_all, document);
    // Objects nest at most 100 deep, whatever holds them; arrays do not count.
    const auto repeat = [](const std::string& part, int n) {
        std::string text;
        for (int i = 0; i < n; ++i)
            text += part;
        return text;
    };
    // The counts straddle the limit once the enclosing object is added: n = 99 gives 100 nested
    // objects and n = 100 gives 101.
    for (const int n : {98, 99, 100, 101}) {
        SCOPED_TRACE(n);
        // Here n objects hold m and the innermost {} adds one more, so the depth is n + 1.
        expect_read_as_library(*m_all, repeat(R"({"m":)", n) + "{}" + repeat("}", n));
        // The same depth under an unknown member: the outer object plus n inner ones. With unknown
        // fields ignored, this exercises the limit in content that is skipped rather than stored.
        expect_read_as_library(*m_all, R"({"nope":)" + repeat(R"({"a":)", n) + "1" + repeat("}", n + 1));
        // There are n + 1 objects and as many arrays in between. If arrays counted too, the limit
        // would be met at about half of n.
        expect_read_as_library(*m_all, R"({"rm":[)" + repeat(R"({"rm":[)", n) + repeat("]}", n) + "]}");
        // Only one object, with n arrays inside it, so the object limit plays no part at any n.
        expect_read_as_library(*m_all, R"({"ri32":)" + repeat("[", n) + "1" + repeat("]", n) + "}");
        // A map costs two objects a level, the map itself and the message in it. With the outer
        // object and the innermost {}, that is 2 * (n / 2) + 2: 100 for n = 98 and 99, and 102 for
        // n = 100 and 101.
        expect_read_as_library(*m_all,
                               R"({"mm":)" + repeat(R"({"a":{"mm":)", n / 2) + "{}" + repeat("}}", n / 2) + "}");
    }
}

// A message of the type with values drawn from the edge cases.
class filler {
public:
    // The same seed gives the same messages on every run. Values are drawn with a plain remainder
    // instead of a standard distribution, whose results may differ between libraries.
    explicit filler(std::uint64_t seed) : m_random(seed) {}

    // Callers start at depth 0, and the depth grows with each nested message. About a third of the
    // fields are left unset. Both members of a oneof may be drawn, in which case the later one
    // clears the earlier.
    void fill(gp::Message& m, int depth)
    {
        const gp::Descriptor& d = *m.GetDescriptor();
        const gp::Reflection& r = *m.GetReflection();
        for (int i = 0; i < d.field_count(); ++i) {
            const field_t* f = d.field(i);
            if (m_random() % 3 == 0)
                continue;
            // A repeated field gets 0 to 3 elements, so a field that was not skipped may still end
            // up empty.
            const int n = f->is_repeated() ? static_cast<int>(m_random() % 4) : 1;
            for (int k = 0; k < n; ++k)
                value(m, r, *f, depth);
        }
    }

private:
    // The list must not be empty, since its size is the divisor.
    template <typename T>
    T pick(const std::vector<T>& v)
    {
        return v[m_random() % v.size()];
    }

    // Writes one value, appending to a repeated field and setting a singular one. It is also
    // called on a map entry to fill the entry's value field, which is singular.
    void value(gp::Message& m, const gp::Reflection& r, const field_t& f, int depth)
    {
        const bool rep = f.is_repeated();
        // Covers negative zero, the smallest subnormal (5e-324), numbers long enough to need an
        // exponent, and the non-finite values. 123456789012345678.0 is stored as
        // 123456789012345680, as doubles of that size are 16 apart.
        const std::vector<double> doubles = {
            0,        -0.0,     1,      0.1,  1e20, 1e21, 1e-5, 1e-7, 123456789.123,        1.0 / 3,
            DBL_MAX,  DBL_MIN,  5e-324, -2.5, 100,  1e15, 1e16, 1e17, 123456789012345678.0, NAN,
            INFINITY, -INFINITY};
        // Quotes and slashes, characters special to HTML, control bytes, and UTF-8 sequences of
        // two, three and four bytes, among them the line separators U+2028 and U+2029.
        const std::vector<std::string> texts = {"",
                                                "a",
                                                "\"\\/",
                                                "<>&'=",
                                                "\x01\x1f\x7f",
                                                "h\xc3\xa9llo",
                                                "\xe2\x80\xa8\xe2\x80\xa9",
                                                "\xf0\x9f\x98\x80",
                                                "\t\n\r\b\f"};
        switch (f.cpp_type()) {
        case field_t::CPPTYPE_INT32: {
            const std::int32_t v = pick<std::int32_t>({0, 1, -1, INT32_MAX, INT32_MIN, 42});
            rep ? r.AddInt32(&m, &f, v) : r.SetInt32(&m, &f, v);
            break;
        }
        case field_t::CPPTYPE_INT64: {
            // 9007199254740993 is 2^53 + 1, so a printer that passed it through a double would
            // change its last digit.
            const std::int64_t v = pick<std::int64_t>({0, 1, -1, INT64_MAX, INT64_MIN, 9007199254740993});
            rep ? r.AddInt64(&m, &f, v) : r.SetInt64(&m, &f, v);
            break;
        }
        case field_t::CPPTYPE_UINT32: {
            const std::uint32_t v = pick<std::uint32_t>({0, 1, UINT32_MAX});
            rep ? r.AddUInt32(&m, &f, v) : r.SetUInt32(&m, &f, v);
            break;
        }
        case field_t::CPPTYPE_UINT64: {
            const std::uint64_t v = pick<std::uint64_t>({0, 1, UINT64_MAX});
            rep ? r.AddUInt64(&m, &f, v) : r.SetUInt64(&m, &f, v);
            break;
        }
        case field_t::CPPTYPE_DOUBLE: {
            const double v = pick(doubles);
            rep ? r.AddDouble(&m, &f, v) : r.SetDouble(&m, &f, v);
            break;
        }
        case field_t::CPPTYPE_FLOAT: {
            // Half the time the drawn value gives way to a whole number below 100000 scaled by a
            // power of two from -20 to 19. Such a number needs at most 17 bits, so the float holds
            // it exactly, yet its decimal text can be long.
            float v = static_cast<float>(pick(doubles));
            if (m_random() % 2)
                v = std::ldexp(static_cast<float>(m_random() % 100000), static_cast<int>(m_random() % 40) - 20);
            rep ? r.AddFloat(&m, &f, v) : r.SetFloat(&m, &f, v);
            break;
        }
        case field_t::CPPTYPE_BOOL: {
            const bool v = m_random() % 2;
            rep ? r.AddBool(&m, &f, v) : r.SetBool(&m, &f, v);
            break;
        }
        case field_t::CPPTYPE_ENUM: {
            const auto& e = *f.enum_type();
            // One time in four the number is 12345, which t.E does not declare. An open enum keeps
            // such a number, and the printer then has no name to write for it.
            const int v =
                m_random() % 4 == 0 ? 12345 : e.value(static_cast<int>(m_random() % e.value_count()))->number();
            rep ? r.AddEnumValue(&m, &f, v) : r.SetEnumValue(&m, &f, v);
            break;
        }
        case field_t::CPPTYPE_STRING: {
            // Strings and bytes share this C++ type, but only bytes may hold invalid UTF-8.
            // Lengths 0 to 4 cover each form of base64 padding: a ends in ==, ab in =, and abc has
            // none. The last value is given its length because it ends in a zero byte, and it
            // encodes to //4A, which uses a character that the URL alphabet replaces.
            const std::string v = f.type() == field_t::TYPE_BYTES
                                      ? pick<std::string>({"", "a", "ab", "abc", "abcd", std::string("\xff\xfe\0", 3)})
                                      : pick(texts);
            rep ? r.AddString(&m, &f, v) : r.SetString(&m, &f, v);
            break;
        }
        case field_t::CPPTYPE_MESSAGE: {
            if (f.message_type()->full_name() == "google.protobuf.Any") {
                // Payloads are made only at depths 0 and 1, and one in five Anys stays unset even
                // there.
                if (depth > 1 || m_random() % 5 == 0)
                    break;
                gp::Message& any = *r.MutableMessage(&m, &f);
                // The payload has the type of the message around it, so its name can be found
                // wherever that message's own type can.
                std::unique_ptr<gp::Message> inner(m.New());
                if (m_random() % 4)
                    fill(*inner, depth + 1);
                // The type name follows the last slash, which is where normalize_anys looks for
                // it.
                any.GetReflection()->SetString(&any, any.GetDescriptor()->FindFieldByNumber(1),
                                               "type.googleapis.com/" + m.GetDescriptor()->full_name());
                any.GetReflection()->SetString(&any, any.GetDescriptor()->FindFieldByNumber(2),
                                               inner->SerializeAsString());
                break;
            }
            // Ends the recursion for types that contain themselves, as t.All does. A message
            // filled at depth 3 gets no submessages, list elements or map entries.
            if (depth > 2)
                break;
            gp::Message& sub = rep ? *r.AddMessage(&m, &f) : *r.MutableMessage(&m, &f);
            if (f.is_map()) {
                const field_t& key = *sub.GetDescriptor()->map_key();
                if (key.type() == field_t::TYPE_STRING)
                    // Each key once: a map built by reflection with a key
                    // twice is not one a message ever holds.
                    sub.GetReflection()->SetString(
                        &sub, &key, pick<std::string>({"", "k", "z", "a\"b"}) + std::to_string(m_keys++));
                // A map level costs two steps of depth, one here and one in the fill of the value.
                // An entry added at depth 2 therefore keeps a message value unset.
                value(sub, *sub.GetReflection(), *sub.GetDescriptor()->map_value(), depth + 1);
            } else if (m_random() % 3) {
                // A third of the submessages stay empty though present, which must print
                // differently from an absent one.
                fill(sub, depth + 1);
            }
            break;
        }
        }
    }

    std::mt19937_64 m_random;
    // Runs on over the filler's whole life, across messages, so a suffix is never used twice.
    int m_keys = 0;
};

// The printer and the library on the same message with each set of options:
// the same text, or both refuse.
void expect_printed_as_library(const gp::Message& message)
{
    for (const bool defaults : {false, true})
        for (const bool indent : {false, true}) {
            gp::util::JsonPrintOptions options;
            options.always_print_primitive_fields = defaults;
            options.add_whitespace = indent;
            std::string library;
            const bool library_wrote = gp::util::MessageToJsonString(message, &library, options).ok();
            // The marker shows two things: a refusal must leave the output alone, and a success
            // must replace the old text rather than append to it.
            std::string ours = "before";
            // An empty result means the text was written; otherwise it is the reason for the
            // refusal.
            const std::string refusal = pb::print_json(message, {defaults, indent}, ours);
            ASSERT_EQ(library_wrote, refusal.empty()) << refusal;
            if (library_wrote)
                ASSERT_EQ(library, ours) << message.ShortDebugString().substr(0, 2000);
            else
                EXPECT_EQ("before", ours);
        }
}

TEST_F(json_mapping, messages_of_every_field_kind_are_printed_as_the_library_prints_them)
{
    // One generator runs through all 400 messages, so a message depends on those before it. To
    // reproduce a failure, run the loop from the start.
    filler fill(1);
    for (int i = 0; i < 400; ++i) {
        std::unique_ptr<gp::Message> message(m_all->New());
        fill.fill(*message, 0);
        expect_printed_as_library(*message);
        // What the library prints, the reader reads back as the library does.
        std::string text;
        ASSERT_TRUE(gp::util::MessageToJsonString(*message, &text).ok());
        // Texts that hold an Any are not read back here; the test of whole documents reads Anys.
        if (text.find("@type") == std::string::npos)
            expect_read_as_library(*m_all, text);
    }
    // The unfilled prototype shows what is written when no field is set, with and without default
    // values.
    expect_printed_as_library(*m_all);
}

TEST_F(json_mapping, every_code_point_is_escaped_as_the_library_escapes_it)
{
    // Encodes one code point, which must be below 0x110000 and no surrogate; the caller filters
    // those out. U+00E9 takes the two-byte branch: 0xe9 >> 6 is 3, giving 0xc3, and 0xe9 & 63 is
    // 0x29, giving 0xa9.
    const auto utf8 = [](std::uint32_t cp) {
        std::string s;
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            s += static_cast<char>(0xc0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 63));
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xe0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 63));
            s += static_cast<char>(0x80 | (cp & 63));
        } else {
            s += static_cast<char>(0xf0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 63));
            s += static_cast<char>(0x80 | ((cp >> 6) & 63));
            s += static_cast<char>(0x80 | (cp & 63));
        }
        return s;
    };
    const field_t* s = m_all->GetDescriptor()->FindFieldByName("s");
    // Blocks of 1024 make 1088 messages, and the trace names the block that fails. The surrogates
    // fill exactly two blocks, 0xd800 and 0xdc00, which leaves those two texts empty.
    for (std::uint32_t base = 0; base < 0x110000; base += 1024) {
        std::string text;
        for (std::uint32_t cp = base; cp < base + 1024; ++cp)
            if (cp < 0xd800 || cp > 0xdfff)
                text += utf8(cp);
        std::unique_ptr<gp::Message> message(m_all->New());
        message->GetReflection()->SetString(message.get(), s, text);
        SCOPED_TRACE(base);
        expect_printed_as_library(*message);
    }
    // Not UTF-8: refused, where the library would write the bytes changed.
    std::unique_ptr<gp::Message> message(m_all->New());
    // 0xc3 opens a two-byte sequence that never continues. This is checked on the printer alone,
    // since the two differ here.
    message->GetReflection()->SetString(message.get(), s, "\xc3");
    std::string ours;
    EXPECT_NE("", pb::print_json(*message, {}, ours));
}

// Every type of the product's schemas, any of which a route may take as its
// payload: read and written as the library does, empty and filled.
TEST(json_mapping_schemas, every_schema_type_is_read_and_printed_as_the_library_does)
{
    filler fill(7);
    for (const auto& name : vyro::protocol::schema_message_names()) {
        SCOPED_TRACE(name);
        // The compiled schemas are looked up by name, and a name the pool lacks ends the whole
        // test.
        const gp::Descriptor* type = gp::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
        ASSERT_NE(nullptr, type);
        // A map's entry is no message of its own in JSON.
        if (type->options().map_entry())
            continue;
        const gp::Message* prototype = gp::MessageFactory::generated_factory()->GetPrototype(type);
        // Round 0 keeps the message empty, and the other 11 fill it with further draws from the
        // same generator.
        for (int i = 0; i < 12; ++i) {
            std::unique_ptr<gp::Message> filled(prototype->New());
            if (i > 0)
                fill.fill(*filled, 0);
            // Its maps as a received message holds them.
            std::unique_ptr<gp::Message> message(prototype->New());
            // Parsing keeps only the last of several entries with the same key. The filler sets
            // string keys only, so the entries of an integer-keyed map all have key 0 until this
            // step merges them into one.
            ASSERT_TRUE(message->ParseFromString(filled->SerializeAsString()));
            expect_printed_as_library(*message);
            for (const bool defaults : {false, true}) {
                gp::util::JsonPrintOptions options;
                options.always_print_primitive_fields = defaults;
                std::string text;
                ASSERT_TRUE(gp::util::MessageToJsonString(*message, &text, options).ok());
                std::unique_ptr<gp::Message> library(prototype->New());
                // Starts empty, without the marker that expect_read_as_library sets, because a
                // schema type need not have a string field named s.
                std::unique_ptr<gp::Message> ours(prototype->New());
                const bool library_read = gp::util::JsonStringToMessage(text, library.get()).ok();
                const auto read = pb::read_json(text, *ours, {});
                // Text the library printed must be readable by the library too, so this is
                // required outright before the reader is judged.
                ASSERT_TRUE(library_read);
                ASSERT_TRUE(read.ok()) << read.refusal << "\n" << text.substr(0, 2000);
                // An Any's payload by what it holds: its bytes are written
                // in another order.
                EXPECT_TRUE(vyro::util::testing::same_message(*library, *ours)) << library->ShortDebugString() << "\n"
                                                                                << ours->ShortDebugString();
            }
        }
    }
}

}  // namespace
