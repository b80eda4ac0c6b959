// The reflection printer against the protobuf library's own printer on the
// well-known types, wherever a message can hold them: the same text, or both
// refuse. Where the library writes a text that its own reader does not read
// back as the message, the printer refuses or writes one that does; the
// cases of that kind are pinned below one by one.
#include "vyro/util/protobuf_json_printer.hpp"

#include <cfloat>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/field_mask.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

namespace {

namespace gp = google::protobuf;
namespace pb = vyro::util::protobuf;
using field_t = gp::FieldDescriptor;

const std::vector<std::string> well_known_types = {
    "Any",        "Timestamp",   "Duration",    "FieldMask",   "Struct",     "Value",
    "ListValue",  "Empty",       "DoubleValue", "FloatValue",  "Int64Value", "UInt64Value",
    "Int32Value", "UInt32Value", "BoolValue",   "StringValue", "BytesValue"};

// A message with each well-known type as a field, a list and a map's value,
// NullValue in each place an enum can be, and itself.
std::string holder_schema()
{
    std::string fields;
    std::string entries;
    int number = 1;
    const auto field = [&](const std::string& name, const std::string& type, const std::string& rest) {
        fields += "field { name: \"" + name + "\" number: " + std::to_string(number++) + " type: " + type + " " + rest +
                  " }\n";
    };
    for (const auto& type : well_known_types) {
        field("s_" + type, "TYPE_MESSAGE", "type_name: \".google.protobuf." + type + "\" label: LABEL_OPTIONAL");
        field("r_" + type, "TYPE_MESSAGE", "type_name: \".google.protobuf." + type + "\" label: LABEL_REPEATED");
        field("m_" + type, "TYPE_MESSAGE", "type_name: \".wkt.Holder.M" + type + "Entry\" label: LABEL_REPEATED");
        entries += "nested_type { name: \"M" + type +
                   "Entry\" field { name: \"key\" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL } "
                   "field { name: \"value\" number: 2 type: TYPE_MESSAGE type_name: \".google.protobuf." +
                   type + "\" label: LABEL_OPTIONAL } options { map_entry: true } }\n";
    }
    const std::string null_type = "type_name: \".google.protobuf.NullValue\"";
    field("null", "TYPE_ENUM", null_type + " label: LABEL_OPTIONAL");
    field("r_null", "TYPE_ENUM", null_type + " label: LABEL_REPEATED");
    field("m_null", "TYPE_MESSAGE", "type_name: \".wkt.Holder.MNullEntry\" label: LABEL_REPEATED");
    entries += "nested_type { name: \"MNullEntry\" field { name: \"key\" number: 1 type: TYPE_STRING label: "
               "LABEL_OPTIONAL } field { name: \"value\" number: 2 type: TYPE_ENUM " +
               null_type + " label: LABEL_OPTIONAL } options { map_entry: true } }\n";
    field("o_null", "TYPE_ENUM", null_type + " label: LABEL_OPTIONAL oneof_index: 0");
    field("o_time", "TYPE_MESSAGE", "type_name: \".google.protobuf.Timestamp\" label: LABEL_OPTIONAL oneof_index: 0");
    field("o_struct", "TYPE_MESSAGE", "type_name: \".google.protobuf.Struct\" label: LABEL_OPTIONAL oneof_index: 0");
    field("o_holder", "TYPE_MESSAGE", "type_name: \".wkt.Holder\" label: LABEL_OPTIONAL oneof_index: 0");
    field("p_null", "TYPE_ENUM", null_type + " label: LABEL_OPTIONAL proto3_optional: true oneof_index: 1");
    field("holder", "TYPE_MESSAGE", "type_name: \".wkt.Holder\" label: LABEL_OPTIONAL");
    field("number", "TYPE_INT32", "label: LABEL_OPTIONAL");
    std::string dependencies;
    for (const char* file : {"any", "duration", "empty", "field_mask", "struct", "timestamp", "wrappers"})
        dependencies += std::string("dependency: \"google/protobuf/") + file + ".proto\"\n";
    return "name: \"wkt.proto\" package: \"wkt\" syntax: \"proto3\"\n" + dependencies +
           "message_type { name: \"Holder\"\n" + fields + entries +
           "oneof_decl { name: \"choice\" } oneof_decl { name: \"_p_null\" } }\n";
}

class printer_well_known : public ::testing::Test {
protected:
    // A pool of its own, the library's well-known types copied in: an Any's
    // type is looked up in the pool of the Any's own type, by the library's
    // reader and by the differencer, and this is how they find wkt.Holder.
    printer_well_known() : m_factory(&m_pool)
    {
        for (const char* name : {"any", "duration", "empty", "field_mask", "struct", "timestamp", "wrappers"}) {
            gp::FileDescriptorProto file;
            gp::DescriptorPool::generated_pool()
                ->FindFileByName(std::string("google/protobuf/") + name + ".proto")
                ->CopyTo(&file);
            EXPECT_NE(m_pool.BuildFile(file), nullptr);
        }
        gp::FileDescriptorProto file;
        EXPECT_TRUE(gp::TextFormat::ParseFromString(holder_schema(), &file));
        EXPECT_NE(m_pool.BuildFile(file), nullptr);
        m_holder = m_factory.GetPrototype(m_pool.FindMessageTypeByName("wkt.Holder"));
    }

    // `inner` in `links` holders, one in another's field "holder".
    std::unique_ptr<gp::Message> nest(int links, std::unique_ptr<gp::Message> inner) const
    {
        std::unique_ptr<gp::Message> outer(m_holder->New());
        gp::Message* at = outer.get();
        for (int i = 0; i < links; ++i)
            at = at->GetReflection()->MutableMessage(at, at->GetDescriptor()->FindFieldByName("holder"));
        at->CopyFrom(*inner);
        return outer;
    }

    std::unique_ptr<gp::Message> holder(const std::string& text = "") const
    {
        std::unique_ptr<gp::Message> message(m_holder->New());
        EXPECT_TRUE(gp::TextFormat::ParseFromString(text, message.get())) << text;
        return message;
    }

    gp::DescriptorPool m_pool;
    gp::DynamicMessageFactory m_factory;
    const gp::Message* m_holder = nullptr;
};

// Any message of type google.protobuf.Any, generated or not.
void pack(gp::Message& any, const gp::Message& payload, const std::string& prefix = "type.googleapis.com/")
{
    const gp::Reflection& r = *any.GetReflection();
    r.SetString(&any, any.GetDescriptor()->FindFieldByNumber(1), prefix + payload.GetDescriptor()->full_name());
    r.SetString(&any, any.GetDescriptor()->FindFieldByNumber(2), payload.SerializeAsString());
}

// A message as one parsed from its bytes holds it: a map built entry by
// entry through reflection is serialized in another order than it is
// iterated, one parsed is not.
std::unique_ptr<gp::Message> received(const gp::Message& built)
{
    std::unique_ptr<gp::Message> message(built.New());
    EXPECT_TRUE(message->ParsePartialFromString(built.SerializeAsString()));
    return message;
}

// Whether the library reads `text` back as `message`: maps as maps, Anys by
// their payloads, NaN as NaN. What differs goes to `differences`.
bool reads_back(const gp::Message& message, const std::string& text, std::string* differences = nullptr)
{
    std::unique_ptr<gp::Message> back(message.New());
    // The library reads no ListValue as the whole message: read as a Value.
    const gp::Descriptor* value_type =
        message.GetDescriptor()->file()->pool()->FindMessageTypeByName("google.protobuf.Value");
    const bool list = message.GetDescriptor()->full_name() == "google.protobuf.ListValue";
    std::unique_ptr<gp::Message> value;
    if (list)
        value.reset(message.GetReflection()->GetMessageFactory()->GetPrototype(value_type)->New());
    if (const auto status = gp::util::JsonStringToMessage(text, list ? value.get() : back.get()); !status.ok()) {
        if (differences != nullptr)
            *differences = status.ToString();
        return false;
    }
    if (list) {
        const gp::FieldDescriptor* list_value = value_type->FindFieldByName("list_value");
        if (!value->GetReflection()->HasField(*value, list_value))
            return false;
        back->CopyFrom(value->GetReflection()->GetMessage(*value, list_value));
    }
    gp::util::DefaultFieldComparator comparator;
    comparator.set_treat_nan_as_equal(true);
    gp::util::MessageDifferencer differencer;
    differencer.set_field_comparator(&comparator);
    if (differences != nullptr)
        differencer.ReportDifferencesToString(differences);
    return differencer.Compare(message, *back);
}

struct outcome {
    int same = 0;
    int both_refused = 0;
    int library_wrong = 0;
};

// The printer and the library on one message with each set of options.
void expect_printed_as_library(const gp::Message& message, outcome& seen)
{
    for (const bool defaults : {false, true})
        for (const bool indent : {false, true}) {
            SCOPED_TRACE(message.ShortDebugString().substr(0, 1500) + (defaults ? " defaults" : "") +
                         (indent ? " indented" : ""));
            gp::util::JsonPrintOptions options;
            options.always_print_primitive_fields = defaults;
            options.add_whitespace = indent;
            std::string library;
            const bool library_wrote = gp::util::MessageToJsonString(message, &library, options).ok();
            std::string ours = "before";
            const std::string refusal = pb::print_json(message, {defaults, indent}, ours);
            if (!refusal.empty()) {
                ASSERT_EQ("before", ours) << "a refusal changed the text";
            }
            if (!library_wrote) {
                ASSERT_NE("", refusal) << "written where the library refuses: " << ours;
                ++seen.both_refused;
            } else if (reads_back(message, library)) {
                ASSERT_EQ("", refusal) << library;
                ASSERT_EQ(library, ours);
                ++seen.same;
            } else {
                // The library's text stands for another message: refused
                // here, or written as one that stands for this one.
                std::string differences;
                if (refusal.empty()) {
                    ASSERT_TRUE(reads_back(message, ours, &differences))
                        << "library: " << library << "\nours: " << ours << "\n"
                        << differences;
                }
                ++seen.library_wrong;
            }
        }
}

// The printer and the library on one message with each set of options (or
// without indent: the same depth either way): the same text, or both refuse.
void expect_same_as_library(const gp::Message& message, bool indent_too = true)
{
    for (const bool defaults : {false, true})
        for (const bool indent : {false, true}) {
            if (indent && !indent_too)
                continue;
            SCOPED_TRACE(std::string(defaults ? "defaults " : "") + (indent ? "indented" : ""));
            gp::util::JsonPrintOptions options;
            options.always_print_primitive_fields = defaults;
            options.add_whitespace = indent;
            std::string library;
            const bool library_wrote = gp::util::MessageToJsonString(message, &library, options).ok();
            std::string ours = "before";
            const std::string refusal = pb::print_json(message, {defaults, indent}, ours);
            ASSERT_EQ(library_wrote, refusal.empty()) << refusal;
            ASSERT_EQ(library_wrote ? library : "before", ours);
        }
}

// Values of each well-known type, mostly valid, each edge among them, now
// and then one the library refuses or writes wrong.
class filler {
public:
    filler(std::uint64_t seed, const gp::DescriptorPool& pool, gp::MessageFactory& factory)
        : m_random(seed), m_pool(pool), m_factory(factory)
    {
    }

    void fill(gp::Message& m, int depth)
    {
        const gp::Descriptor& type = *m.GetDescriptor();
        if (type.file()->package() == "google.protobuf") {
            well_known(m, depth);
            return;
        }
        const gp::Reflection& r = *m.GetReflection();
        for (int i = 0; i < type.field_count(); ++i) {
            const field_t& f = *type.field(i);
            if (m_random() % 8 != 0)
                continue;
            if (f.cpp_type() == field_t::CPPTYPE_ENUM) {
                // NullValue's one value; any other is written null, which
                // reads back as 0 (pinned in its own test).
                if (f.is_repeated())
                    r.AddEnumValue(&m, &f, 0);
                else if (f.containing_oneof() != nullptr)
                    r.SetEnumValue(&m, &f, 0);
            } else if (f.cpp_type() == field_t::CPPTYPE_INT32) {
                r.SetInt32(&m, &f, static_cast<std::int32_t>(m_random() % 3));
            } else if (depth < 3 || f.message_type()->full_name() != "wkt.Holder") {
                const int count = f.is_repeated() ? static_cast<int>(m_random() % 3) : 1;
                for (int k = 0; k < count; ++k) {
                    gp::Message& sub = f.is_repeated() ? *r.AddMessage(&m, &f) : *r.MutableMessage(&m, &f);
                    if (f.is_map()) {
                        const gp::Reflection& sr = *sub.GetReflection();
                        const field_t& key = *sub.GetDescriptor()->map_key();
                        const field_t& value = *sub.GetDescriptor()->map_value();
                        sr.SetString(&sub, &key, pick<std::string>({"", "k", "a\"b", "<>"}) + std::to_string(m_keys++));
                        if (value.cpp_type() == field_t::CPPTYPE_ENUM)
                            sr.SetEnumValue(&sub, &value, 0);
                        else
                            fill(*sr.MutableMessage(&sub, &value), depth + 1);
                    } else {
                        fill(sub, depth + 1);
                    }
                }
            }
        }
    }

private:
    template <typename T>
    T pick(const std::vector<T>& v)
    {
        return v[m_random() % v.size()];
    }

    bool rarely() { return m_random() % 40 == 0; }

    void well_known(gp::Message& m, int depth)
    {
        const std::string& name = m.GetDescriptor()->name();
        const gp::Reflection& r = *m.GetReflection();
        const auto field = [&](int number) { return m.GetDescriptor()->FindFieldByNumber(number); };
        const std::vector<double> doubles = {0, 1, 0.1, 1e21, 1e-7, DBL_MAX, 5e-324, -2.5, 1e15, 1e17};
        if (name == "Timestamp" || name == "Duration") {
            const bool time = name == "Timestamp";
            std::int64_t seconds = pick<std::int64_t>(
                time ? std::vector<std::int64_t>{0, -1, 1, 951782400, -62135596800, 253402300799, 1700000000}
                     : std::vector<std::int64_t>{0, -1, 1, 59, 315576000000, -315576000000, 86400});
            std::int32_t nanos = pick<std::int32_t>({0, 1, 999999999, 1000, 1000000, 500000000, 10, 123456789});
            if (!time && seconds < 0)
                nanos = -nanos;
            if (rarely())
                seconds = pick<std::int64_t>({-62135596801, 253402300800, 315576000001, INT64_MIN});
            if (rarely())
                nanos = pick<std::int32_t>({-1, 1000000000, -500000000});
            r.SetInt64(&m, field(1), seconds);
            r.SetInt32(&m, field(2), nanos);
        } else if (name == "FieldMask") {
            for (auto n = m_random() % 3; n > 0; --n)
                r.AddString(&m, field(1),
                            rarely() ? pick<std::string>({"", "foo__bar", "FooBar", "a,b", "x_"})
                                     : pick<std::string>({"a", "foo_bar", "foo_bar.baz_qux", "a1_b.c", "\xc3\xa9_x"}));
        } else if (name == "Struct") {
            for (auto n = m_random() % 4; n > 0; --n) {
                gp::Message& entry = *r.AddMessage(&m, field(1));
                entry.GetReflection()->SetString(&entry, entry.GetDescriptor()->FindFieldByNumber(1),
                                                 pick<std::string>({"", "a", "\xe2\x80\xa8", "k"}) +
                                                     std::to_string(m_keys++));
                value(*entry.GetReflection()->MutableMessage(&entry, entry.GetDescriptor()->FindFieldByNumber(2)),
                      depth + 1);
            }
        } else if (name == "Value") {
            value(m, depth);
        } else if (name == "ListValue") {
            for (auto n = m_random() % 4; n > 0; --n)
                value(*r.AddMessage(&m, field(1)), depth + 1);
        } else if (name == "Any") {
            any(m, depth);
        } else if (name != "Empty") {
            const field_t& v = *field(1);
            switch (v.cpp_type()) {
            case field_t::CPPTYPE_DOUBLE:
                r.SetDouble(&m, &v, rarely() ? pick<double>({NAN, INFINITY, -INFINITY}) : pick(doubles));
                // (Not -0: the library reads a wrapper's "-0" back as 0.)
                break;
            case field_t::CPPTYPE_FLOAT:
                r.SetFloat(&m, &v, pick<float>({0, 0.1f, FLT_MAX, FLT_MIN, 3.5f, INFINITY, NAN}));
                break;
            case field_t::CPPTYPE_INT64:
                r.SetInt64(&m, &v, pick<std::int64_t>({0, 1, -1, INT64_MAX, INT64_MIN}));
                break;
            case field_t::CPPTYPE_UINT64:
                r.SetUInt64(&m, &v, pick<std::uint64_t>({0, 1, UINT64_MAX}));
                break;
            case field_t::CPPTYPE_INT32:
                r.SetInt32(&m, &v, pick<std::int32_t>({0, 1, -1, INT32_MAX, INT32_MIN}));
                break;
            case field_t::CPPTYPE_UINT32:
                r.SetUInt32(&m, &v, pick<std::uint32_t>({0, 1, UINT32_MAX}));
                break;
            case field_t::CPPTYPE_BOOL:
                r.SetBool(&m, &v, m_random() % 2 == 0);
                break;
            case field_t::CPPTYPE_STRING:
                r.SetString(&m, &v,
                            v.type() == field_t::TYPE_BYTES
                                ? pick<std::string>({"", "a", "\xff\xfe", "abcd"})
                                : pick<std::string>({"", "a", "<\"\\>", "\xf0\x9f\x98\x80"}));
                break;
            default:
                break;
            }
        }
    }

    void value(gp::Message& m, int depth)
    {
        const gp::Reflection& r = *m.GetReflection();
        const gp::Descriptor& type = *m.GetDescriptor();
        if (rarely())
            return;  // no kind
        switch (depth > 4 ? m_random() % 4 : m_random() % 6) {
        case 0:
            r.SetEnumValue(&m, type.FindFieldByNumber(1), 0);
            break;
        case 1:
            r.SetDouble(&m, type.FindFieldByNumber(2),
                        rarely() ? pick<double>({NAN, INFINITY}) : pick<double>({0, -0.0, 1.5, 1e21, 5e-324, 1e17}));
            break;
        case 2:
            r.SetString(&m, type.FindFieldByNumber(3), pick<std::string>({"", "x", "NaN", "<\n>"}));
            break;
        case 3:
            r.SetBool(&m, type.FindFieldByNumber(4), m_random() % 2 == 0);
            break;
        default:
            well_known(*r.MutableMessage(&m, type.FindFieldByNumber(m_random() % 2 == 0 ? 5 : 6)), depth + 1);
        }
    }

    void any(gp::Message& any, int depth)
    {
        if (depth > 4 || m_random() % 6 == 0)
            return;  // empty
        // Not a ListValue: the library reads none in an Any (the printer's
        // text of one is pinned in its own test).
        std::string name = m_random() % 4 == 0 ? "wkt.Holder" : "google.protobuf." + pick(well_known_types);
        if (name == "google.protobuf.ListValue")
            name = "google.protobuf.Struct";
        const gp::Descriptor* type = m_pool.FindMessageTypeByName(name);
        std::unique_ptr<gp::Message> payload(m_factory.GetPrototype(type)->New());
        if (m_random() % 5 != 0)
            fill(*payload, depth + 1);
        pack(any, *payload);
    }

    std::mt19937_64 m_random;
    const gp::DescriptorPool& m_pool;
    gp::MessageFactory& m_factory;
    int m_keys = 0;
};

TEST_F(printer_well_known, messages_holding_every_well_known_type_are_printed_as_the_library_prints_them)
{
    filler fill(5, m_pool, m_factory);
    outcome seen;
    for (int i = 0; i < 200; ++i) {
        std::unique_ptr<gp::Message> filled(m_holder->New());
        fill.fill(*filled, 0);
        expect_printed_as_library(*received(*filled), seen);
    }
    // Each well-known type on its own, the message itself.
    for (const auto& name : well_known_types) {
        const gp::Descriptor* type = m_pool.FindMessageTypeByName("google.protobuf." + name);
        for (int i = 0; i < 30; ++i) {
            SCOPED_TRACE(name);
            std::unique_ptr<gp::Message> filled(m_factory.GetPrototype(type)->New());
            if (i > 0)
                fill.fill(*filled, 0);
            expect_printed_as_library(*received(*filled), seen);
        }
    }
    expect_printed_as_library(*m_holder, seen);
    // The sweep met every outcome, most of its messages written.
    EXPECT_GT(seen.same, 1500);
    EXPECT_GT(seen.both_refused, 20);
    EXPECT_GT(seen.library_wrong, 20);
}

// The texts for what the library writes wrong, and for its own choices
// that look wrong but read back.
TEST_F(printer_well_known, where_the_library_writes_another_message_the_text_is_refused_or_the_right_one)
{
    gp::ListValue list_of_object;
    list_of_object.add_values()->mutable_struct_value();
    gp::Any any_of_mask;
    gp::FieldMask mask;
    mask.add_paths("a_b");
    pack(any_of_mask, mask);
    gp::Any any_of_list;
    pack(any_of_list, list_of_object);
    gp::Value no_kind;
    gp::Value nan;
    nan.set_number_value(NAN);
    gp::Value infinity;
    infinity.set_number_value(-INFINITY);
    gp::Struct member_with_no_kind;
    (*member_with_no_kind.mutable_fields())["a"];
    gp::ListValue element_with_no_kind;
    element_with_no_kind.add_values()->set_number_value(1);
    element_with_no_kind.add_values();
    gp::Duration opposite_signs;
    opposite_signs.set_seconds(1);
    opposite_signs.set_nanos(-1);
    gp::FieldMask not_a_path;
    not_a_path.add_paths("foo__bar");
    gp::FloatValue float_zero;
    gp::StringValue not_utf8;
    not_utf8.set_value("\xff");
    const auto null_five = holder("null: 5");
    const auto null_default = holder("");
    const struct {
        const char* name;
        const gp::Message& message;
        bool defaults;
        const char* library;  // its text, with the defaults as given
        const char* ours;     // "": refused
    } cases[] = {
        {"a top-level list's objects", list_of_object, true, R"([{"values":[]}])", "[{}]"},
        {"an Any of a mask", any_of_mask, true,
         R"({"@type":"type.googleapis.com/google.protobuf.FieldMask","paths":[],"value":"aB"})",
         R"({"@type":"type.googleapis.com/google.protobuf.FieldMask","value":"aB"})"},
        {"an Any of a list", any_of_list, true,
         R"({"@type":"type.googleapis.com/google.protobuf.ListValue","values":[],"value":[{}]})",
         R"({"@type":"type.googleapis.com/google.protobuf.ListValue","value":[{}]})"},
        // which the library's reader cannot read back, but is right
        {"an Any of a list", any_of_list, false,
         R"({"@type":"type.googleapis.com/google.protobuf.ListValue","value":[{}]})",
         R"({"@type":"type.googleapis.com/google.protobuf.ListValue","value":[{}]})"},
        {"a FloatValue at 0", float_zero, true, "false", "0"},
        {"a Value with no kind", no_kind, false, "", ""},
        {"a Value of NaN", nan, false, R"("NaN")", ""},
        {"a Value of infinity", infinity, false, R"("-Infinity")", ""},
        {"a Struct member with no kind", member_with_no_kind, false, "{}", ""},
        {"a list element with no kind", element_with_no_kind, false, "[1]", ""},
        {"a Duration of opposite signs", opposite_signs, false, R"("1.294967295s")", ""},
        {"a mask path that does not read back", not_a_path, false, R"("fooBar")", ""},
        {"a string that is not UTF-8", not_utf8, false, R"("")", ""},
        // read back as the same: followed
        {"a NullValue of another number", *null_five, false, R"({"null":null})", R"({"null":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gp::util::JsonPrintOptions options;
        options.always_print_primitive_fields = c.defaults;
        std::string library;
        ASSERT_TRUE(gp::util::MessageToJsonString(c.message, &library, options).ok());
        EXPECT_EQ(c.library, library) << "the library changed: see the printer's header";
        std::string ours = "before";
        const std::string refusal = pb::print_json(c.message, {c.defaults, false}, ours);
        EXPECT_EQ(std::string(c.ours).empty(), !refusal.empty()) << refusal;
        EXPECT_EQ(*c.ours != '\0' ? c.ours : "before", ours);
    }
    // A NullValue field at its default, when defaults are written, by name.
    std::string ours;
    ASSERT_EQ("", pb::print_json(*null_default, {true, false}, ours));
    EXPECT_NE(std::string::npos, ours.find(R"("null":"NULL_VALUE")")) << ours;
    EXPECT_EQ(std::string::npos, ours.find(R"("pNull")")) << ours;
}

// Each well-known type as the whole message: a bare string, number or null
// has no line break after it, an object or array has.
TEST_F(printer_well_known, top_level_values_end_as_the_library_ends_them)
{
    gp::Timestamp time;
    time.set_seconds(1);
    gp::Value null_value;
    null_value.set_null_value(gp::NULL_VALUE);
    gp::Value list_value;
    list_value.mutable_list_value()->add_values()->set_bool_value(true);
    gp::Int64Value large;
    large.set_value(INT64_MIN);
    gp::BytesValue bytes;
    bytes.set_value("ab\xff");
    gp::Struct object;
    (*object.mutable_fields())["k"].mutable_struct_value();
    gp::Any any_of_time;
    pack(any_of_time, time);
    const gp::Empty empty;
    const struct {
        const gp::Message& message;
        const char* text;
    } cases[] = {
        {time, "\"1970-01-01T00:00:01Z\""},
        {null_value, "null"},
        {list_value, "[\n true\n]\n"},
        {large, "\"-9223372036854775808\""},
        {bytes, "\"YWL/\""},
        {empty, "{}\n"},
        {object, "{\n \"k\": {}\n}\n"},
        {any_of_time,
         "{\n \"@type\": \"type.googleapis.com/google.protobuf.Timestamp\",\n \"value\": \"1970-01-01T00:00:01Z\"\n}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.GetTypeName());
        std::string ours;
        ASSERT_EQ("", pb::print_json(c.message, {true, true}, ours));
        EXPECT_EQ(c.text, ours);
        outcome seen;
        expect_printed_as_library(c.message, seen);
        EXPECT_EQ(4, seen.same);
    }
}

// Chains of each kind around the library's depth of 65 messages, a
// top-level message and each Any's payload starting at 1; and Anys in Anys,
// which the library writes at any depth and the printer to 8.
TEST_F(printer_well_known, nesting_is_bounded_where_the_library_bounds_it_and_anys_at_eight)
{
    const auto chain = [&](int links, const std::string& link, const std::string& leaf) {
        std::string text = leaf;
        for (int i = 0; i < links; ++i)
            text = link + " { " + text + " }";
        return holder(text);
    };
    // Each link one message deeper; the leaf as many more as it holds.
    const struct {
        const char* link;
        const char* leaf;
        int leaf_levels;
    } shapes[] = {
        {"holder", "", 0},
        {"r_Struct { } holder", "number: 1", 0},
        {"o_holder", "", 0},
        {"m_Any { key: \"k\" } holder", "s_Timestamp { seconds: 1 }", 1},
        {"holder", "s_Int32Value { }", 1},
        {"holder", "s_Empty { }", 1},
        {"holder", "m_Value { key: \"a\" value { null_value: NULL_VALUE } }", 1},
        {"holder", "s_Value { list_value { values { struct_value { } } } }", 4},
        {"holder", "s_Struct { fields { key: \"a\" value { list_value { } } } }", 3},
        // the Duration is a payload's first level
        {"holder", "s_Any { [type.googleapis.com/google.protobuf.Duration] { seconds: 1 } }", 1},
    };
    for (const auto& shape : shapes)
        for (const int levels : {65, 66}) {
            const int links = levels - 1 - shape.leaf_levels;
            SCOPED_TRACE(std::string(shape.link) + " x " + std::to_string(links) + " then " + shape.leaf);
            expect_same_as_library(*chain(links, shape.link, shape.leaf), false);
            std::string ours;
            EXPECT_EQ(levels > 65, !pb::print_json(*chain(links, shape.link, shape.leaf), {}, ours).empty());
        }
    // Lists and objects of Values, each Value a message of its own.
    for (int links = 31; links <= 33; ++links) {
        gp::Value value;
        value.set_number_value(1);
        gp::Struct object;
        for (int i = 0; i < links; ++i) {
            gp::Value outer;
            *outer.mutable_list_value()->add_values() = value;
            value = outer;
            gp::Struct outer_object;
            *(*outer_object.mutable_fields())["a"].mutable_struct_value() = object;
            object = outer_object;
        }
        SCOPED_TRACE(links);
        expect_same_as_library(value);
        expect_same_as_library(object);
    }
    // A payload starts its own 65: a chain of holders inside an Any inside
    // others, one level short of the bound and at it, on each side.
    for (const int inner : {63, 64})
        for (const int outer : {63, 64}) {
            SCOPED_TRACE(std::to_string(outer) + " around, " + std::to_string(inner) + " inside");
            std::unique_ptr<gp::Message> wrapped = holder();
            pack(*wrapped->GetReflection()->MutableMessage(wrapped.get(),
                                                           wrapped->GetDescriptor()->FindFieldByName("s_Any")),
                 *nest(inner, holder()));
            expect_same_as_library(*nest(outer, std::move(wrapped)), false);
        }
    // Anys in Anys: as the library to 8, refused past.
    gp::Timestamp time;
    gp::Any any;
    pack(any, time);
    for (int anys = 1; anys <= 10; ++anys) {
        SCOPED_TRACE(anys);
        if (anys <= 8) {
            expect_same_as_library(any);
        } else {
            std::string ours;
            EXPECT_NE("", pb::print_json(any, {}, ours));
            EXPECT_TRUE(gp::util::MessageToJsonString(any, &ours).ok());
        }
        gp::Any outer;
        pack(outer, any);
        any = outer;
    }
}

// An Any's type and payload, alone and as a field: written as the library
// writes them, refused where it refuses or where its text would not read
// back.
TEST_F(printer_well_known, anys_of_every_kind_are_printed_or_refused_as_the_library_does)
{
    const auto make = [&](const std::string& type) {
        return std::unique_ptr<gp::Message>(m_factory.GetPrototype(m_pool.FindMessageTypeByName(type))->New());
    };
    const auto any = [&](const std::string& url, const std::string& payload) {
        std::unique_ptr<gp::Message> message = make("google.protobuf.Any");
        message->GetReflection()->SetString(message.get(), message->GetDescriptor()->FindFieldByNumber(1), url);
        message->GetReflection()->SetString(message.get(), message->GetDescriptor()->FindFieldByNumber(2), payload);
        return message;
    };
    gp::Duration second;
    second.set_seconds(1);
    gp::Timestamp out_of_range;
    out_of_range.set_seconds(INT64_MAX);
    const std::string duration_url = "type.googleapis.com/google.protobuf.Duration";
    const struct {
        std::string url;
        std::string payload;
        bool written;  // by both; else refused by both
    } cases[] = {
        {duration_url, second.SerializeAsString(), true},
        {"type.googleapis.com/wkt.Holder", holder("s_Duration { seconds: 2 } number: 3")->SerializeAsString(), true},
        {"type.googleapis.com/wkt.Holder", "", true},
        {"type.googleapis.com/google.protobuf.Empty", "", true},
        {"type.googleapis.com/google.protobuf.Value", "", true},
        // a payload's field at its default, written out: as the library
        {"type.googleapis.com/google.protobuf.Int32Value", std::string("\x08\x00", 2), true},
        {"type.googleapis.com/google.protobuf.Timestamp", out_of_range.SerializeAsString(), false},
        {"example.com/a/google.protobuf.Duration", second.SerializeAsString(), false},
        {"google.protobuf.Duration", second.SerializeAsString(), false},
        {"", second.SerializeAsString(), false},
        {"", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " with " + std::to_string(c.payload.size()) + " bytes");
        std::unique_ptr<gp::Message> alone = any(c.url, c.payload);
        std::unique_ptr<gp::Message> wrapped = holder();
        wrapped->GetReflection()
            ->MutableMessage(wrapped.get(), wrapped->GetDescriptor()->FindFieldByName("s_Any"))
            ->CopyFrom(*alone);
        for (const gp::Message* message : {alone.get(), wrapped.get()}) {
            expect_same_as_library(*message);
            std::string text;
            EXPECT_EQ(c.written, pb::print_json(*message, {}, text).empty());
        }
    }
    // Where the library writes a text that does not stand for the Any: an
    // unknown type, a payload of another type, a payload past its type.
    const struct {
        std::string url;
        std::string payload;
        const char* library;
    } refused[] = {
        {"type.googleapis.com/nope.Nothing", "", R"({"@type":"type.googleapis.com/nope.Nothing"})"},
        {"example.com/google.protobuf.Duration", "", R"({"@type":"example.com/google.protobuf.Duration"})"},
        {duration_url, "\xff", R"({"@type":"type.googleapis.com/google.protobuf.Duration","value":"0s"})"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.url);
        std::unique_ptr<gp::Message> message = any(c.url, c.payload);
        std::string library;
        ASSERT_TRUE(gp::util::MessageToJsonString(*message, &library).ok());
        EXPECT_EQ(c.library, library);
        EXPECT_FALSE(reads_back(*message, library));
        std::string ours = "before";
        EXPECT_NE("", pb::print_json(*message, {}, ours));
        EXPECT_EQ("before", ours);
    }
}

}  // namespace
