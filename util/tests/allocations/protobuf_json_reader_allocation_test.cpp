// The streaming JSON reader when memory runs out at each of its allocations
// in turn, on texts of every shape and with both ends of a failure (memory
// back at once, or short for the rest of the read): every attempt ends in
// std::bad_alloc with the caller's message as it was, never in a terminate
// or a leak, and the read that finally gets through gives what a read with
// memory enough gives. The faults these sweeps found each have a test of
// their own, named after what failed. What a binary form will cost
// (parsed_cost) allocates nothing at all.
#include "vyro/util/protobuf_json_reader.hpp"

#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/field_mask.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "allocations/failing_allocations.hpp"
#include "protobuf_compare.hpp"
#include "vyro/protocol/integrations.pb.h"
#include "vyro/protocol/message.pb.h"
#include "vyro/util/protobuf_wire_cost.hpp"

namespace {

namespace gp = google::protobuf;
namespace pb = vyro::util::protobuf;
using outcome = pb::json_read_result::outcome;
using vyro::testing::failing_allocations;
using vyro::testing::sweep_allocation_failures;

// Every kind of field the reader fills: scalars, 64-bit integers, bytes, an
// enum, lists, itself, maps of strings, of messages and with integer keys, a
// oneof, and every well-known type.
constexpr const char* schema = R"(
  name: "r.proto" package: "r" syntax: "proto3"
  dependency: "google/protobuf/any.proto" dependency: "google/protobuf/struct.proto"
  dependency: "google/protobuf/timestamp.proto" dependency: "google/protobuf/duration.proto"
  dependency: "google/protobuf/field_mask.proto" dependency: "google/protobuf/wrappers.proto"
  dependency: "google/protobuf/empty.proto"
  enum_type { name: "E" value { name: "ZERO" number: 0 } value { name: "ONE" number: 1 }
    value { name: "TWO_WORDS" number: 2 } }
  message_type {
    name: "R"
    field { name: "i32" number: 1 type: TYPE_INT32 label: LABEL_OPTIONAL }
    field { name: "i64" number: 2 type: TYPE_INT64 label: LABEL_OPTIONAL }
    field { name: "u64" number: 3 type: TYPE_UINT64 label: LABEL_OPTIONAL }
    field { name: "d" number: 4 type: TYPE_DOUBLE label: LABEL_OPTIONAL }
    field { name: "f" number: 5 type: TYPE_FLOAT label: LABEL_OPTIONAL }
    field { name: "b" number: 6 type: TYPE_BOOL label: LABEL_OPTIONAL }
    field { name: "s" number: 7 type: TYPE_STRING label: LABEL_OPTIONAL }
    field { name: "by" number: 8 type: TYPE_BYTES label: LABEL_OPTIONAL }
    field { name: "e" number: 9 type: TYPE_ENUM type_name: ".r.E" label: LABEL_OPTIONAL }
    field { name: "re" number: 10 type: TYPE_ENUM type_name: ".r.E" label: LABEL_REPEATED }
    field { name: "ri64" number: 11 type: TYPE_INT64 label: LABEL_REPEATED }
    field { name: "rs" number: 12 type: TYPE_STRING label: LABEL_REPEATED }
    field { name: "rby" number: 13 type: TYPE_BYTES label: LABEL_REPEATED }
    field { name: "child" number: 14 type: TYPE_MESSAGE type_name: ".r.R" label: LABEL_OPTIONAL }
    field { name: "children" number: 15 type: TYPE_MESSAGE type_name: ".r.R" label: LABEL_REPEATED }
    field { name: "ms" number: 16 type: TYPE_MESSAGE type_name: ".r.R.MsEntry" label: LABEL_REPEATED }
    field { name: "mr" number: 17 type: TYPE_MESSAGE type_name: ".r.R.MrEntry" label: LABEL_REPEATED }
    field { name: "mi" number: 18 type: TYPE_MESSAGE type_name: ".r.R.MiEntry" label: LABEL_REPEATED }
    field { name: "oa" number: 19 type: TYPE_STRING label: LABEL_OPTIONAL oneof_index: 0 }
    field { name: "ob" number: 20 type: TYPE_MESSAGE type_name: ".r.R" label: LABEL_OPTIONAL oneof_index: 0 }
    field { name: "any" number: 21 type: TYPE_MESSAGE type_name: ".google.protobuf.Any" label: LABEL_OPTIONAL }
    field { name: "rany" number: 22 type: TYPE_MESSAGE type_name: ".google.protobuf.Any" label: LABEL_REPEATED }
    field { name: "st" number: 23 type: TYPE_MESSAGE type_name: ".google.protobuf.Struct" label: LABEL_OPTIONAL }
    field { name: "v" number: 24 type: TYPE_MESSAGE type_name: ".google.protobuf.Value" label: LABEL_OPTIONAL }
    field { name: "lv" number: 25 type: TYPE_MESSAGE type_name: ".google.protobuf.ListValue" label: LABEL_OPTIONAL }
    field { name: "ts" number: 26 type: TYPE_MESSAGE type_name: ".google.protobuf.Timestamp" label: LABEL_OPTIONAL }
    field { name: "du" number: 27 type: TYPE_MESSAGE type_name: ".google.protobuf.Duration" label: LABEL_OPTIONAL }
    field { name: "fm" number: 28 type: TYPE_MESSAGE type_name: ".google.protobuf.FieldMask" label: LABEL_OPTIONAL }
    field { name: "dw" number: 29 type: TYPE_MESSAGE type_name: ".google.protobuf.DoubleValue" label: LABEL_OPTIONAL }
    field { name: "i64w" number: 30 type: TYPE_MESSAGE type_name: ".google.protobuf.Int64Value" label: LABEL_OPTIONAL }
    field { name: "u64w" number: 31 type: TYPE_MESSAGE type_name: ".google.protobuf.UInt64Value" label: LABEL_OPTIONAL }
    field { name: "sw" number: 32 type: TYPE_MESSAGE type_name: ".google.protobuf.StringValue" label: LABEL_OPTIONAL }
    field { name: "byw" number: 33 type: TYPE_MESSAGE type_name: ".google.protobuf.BytesValue" label: LABEL_OPTIONAL }
    field { name: "bw" number: 34 type: TYPE_MESSAGE type_name: ".google.protobuf.BoolValue" label: LABEL_OPTIONAL }
    field { name: "em" number: 35 type: TYPE_MESSAGE type_name: ".google.protobuf.Empty" label: LABEL_OPTIONAL }
    field { name: "nv" number: 36 type: TYPE_ENUM type_name: ".google.protobuf.NullValue" label: LABEL_OPTIONAL }
    field { name: "rts" number: 37 type: TYPE_MESSAGE type_name: ".google.protobuf.Timestamp" label: LABEL_REPEATED }
    field { name: "rv" number: 38 type: TYPE_MESSAGE type_name: ".google.protobuf.Value" label: LABEL_REPEATED }
    field { name: "mv" number: 39 type: TYPE_MESSAGE type_name: ".r.R.MvEntry" label: LABEL_REPEATED }
    oneof_decl { name: "choice" }
    nested_type { name: "MsEntry" field { name: "key" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "value" number: 2 type: TYPE_STRING label: LABEL_OPTIONAL } options { map_entry: true } }
    nested_type { name: "MrEntry" field { name: "key" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "value" number: 2 type: TYPE_MESSAGE type_name: ".r.R" label: LABEL_OPTIONAL }
      options { map_entry: true } }
    nested_type { name: "MiEntry" field { name: "key" number: 1 type: TYPE_INT64 label: LABEL_OPTIONAL }
      field { name: "value" number: 2 type: TYPE_STRING label: LABEL_OPTIONAL } options { map_entry: true } }
    nested_type { name: "MvEntry" field { name: "key" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "value" number: 2 type: TYPE_MESSAGE type_name: ".google.protobuf.Value" label: LABEL_OPTIONAL }
      options { map_entry: true } }
  }
)";

using vyro::util::testing::deterministic_bytes;

// The prototypes of `type` and of every type its messages can hold: a
// DynamicMessageFactory builds those of lists, maps and oneofs when a read
// first adds one, and a failed allocation there breaks the factory (the
// test's own, not the reader's). Generated types' files are set up on first
// use the same way.
void build_every_prototype(gp::MessageFactory& factory, const gp::Descriptor& type)
{
    // A worklist instead of recursion. `seen` starts with the root because types can hold
    // themselves: r.R is reached again through "child", "children", the oneof's "ob" and the value
    // of its own map entry type, and without the set the walk would never end.
    std::vector<const gp::Descriptor*> pending = {&type};
    std::set<const gp::Descriptor*> seen = {&type};
    while (!pending.empty()) {
        const gp::Descriptor& next = *pending.back();
        pending.pop_back();
        // A fatal assertion leaves just this function, and the constructor that called it goes on.
        // googletest then skips the test's body, since a fatal failure was recorded during
        // construction, so no sweep runs on a factory that is only half built.
        ASSERT_NE(nullptr, factory.GetPrototype(&next)) << next.full_name();
        for (int i = 0; i < next.field_count(); ++i) {
            // Null for scalar, string and enum fields, which hold no message. `insert(...).second`
            // is true the first time a type is met, so each type is queued once however many
            // fields name it: Timestamp, held by both "ts" and "rts", is visited a single time.
            if (const gp::Descriptor* held = next.field(i)->message_type(); held != nullptr && seen.insert(held).second)
                pending.push_back(held);
            // Called for its effect alone: the descriptor resolves the field's enum type when
            // first asked. Done here, that set-up cannot fall inside a sweep, where a failed
            // allocation would break it for the rest of the process.
            static_cast<void>(next.field(i)->enum_type());
        }
    }
}

using vyro::testing::listing_room;
using vyro::testing::no_room;

// One text to read and what should come of it. The cases are written as aggregates, so the order
// of the members is part of every table below: a new member belongs at the end with a default, and
// a case that sets `on_arena` has to spell out `room_limit` before it.
struct read_case {
    std::string name;
    // Not owned. `sweep` uses it just to make new messages of the type, so the factory or
    // generated code it comes from must outlive the case.
    const gp::Message* prototype;
    std::string text;
    pb::json_read_options options;
    // The outcome with memory enough. An attempt that runs out of memory has no outcome, since it
    // ends in std::bad_alloc; the last attempt of a sweep must then reach this one.
    outcome expected;
    // A room granting up to this much; no_room: none handed over.
    std::size_t room_limit = no_room;
    // The message the text is read into is on an arena.
    bool on_arena = false;
};

// Each test gets a fixture of its own, with a fresh pool and factory for the schema's types, while
// the generated types are shared by the whole process. `sweep` does the work: it reads a case once
// undisturbed for reference, then again with allocations failing, and compares the two.
class reader_allocation_failures : public ::testing::Test {
protected:
    // The generated pool lies under `m_pool`, so the schema's imports, such as
    // google/protobuf/any.proto, resolve to the files compiled in and need not be built again. All
    // set-up belongs here, before any allocation is made to fail.
    reader_allocation_failures() : m_pool(gp::DescriptorPool::generated_pool()), m_factory(&m_pool)
    {
        // The generated types the texts name, and their files, set up.
        for (const gp::Descriptor* type :
             {gp::Any::descriptor(), gp::Struct::descriptor(), gp::Value::descriptor(), gp::ListValue::descriptor(),
              gp::Timestamp::descriptor(), gp::Duration::descriptor(), gp::FieldMask::descriptor(),
              gp::DoubleValue::descriptor(), gp::Int64Value::descriptor(), gp::UInt64Value::descriptor(),
              gp::StringValue::descriptor(), gp::BytesValue::descriptor(), gp::BoolValue::descriptor(),
              gp::Int32Value::descriptor(), gp::Empty::descriptor(), vyro::protocol::Message::descriptor(),
              vyro::protocol::integrations::Integrations::descriptor(),
              vyro::protocol::integrations::Install::descriptor()})
            build_every_prototype(*gp::MessageFactory::generated_factory(), *type);
        // EXPECT and not ASSERT from here on, as a fatal assertion returns from its function and
        // cannot be used in a constructor. The failures noted are not fatal ones, so the test's
        // body still runs; that is why the tests that need `m_r` first check it for null.
        gp::FileDescriptorProto file;
        EXPECT_TRUE(gp::TextFormat::ParseFromString(schema, &file));
        EXPECT_NE(nullptr, m_pool.BuildFile(file));
        // The schema's fields of type Any, Struct, Timestamp and so on have descriptors from the
        // generated pool. With this set, the factory answers for those with the generated classes
        // and builds dynamic messages for r.R and its entry types alone. It has to be set before
        // the first prototype is asked for, which the walk below does.
        m_factory.SetDelegateToGeneratedFactory(true);
        const gp::Descriptor* r = m_pool.FindMessageTypeByName("r.R");
        EXPECT_NE(nullptr, r);
        if (r != nullptr) {
            build_every_prototype(m_factory, *r);
            m_r = m_factory.GetPrototype(r);
        }
    }

    // What the message holds before each read: something of each kind the
    // type has room for, so that a read that changed it shows.
    void fill(gp::Message& message)
    {
        // Keyed by the type's full name; a case on a type without an entry here fails in `fill`.
        // Static, so built once, on the first call, which `sweep` makes before it arms anything:
        // the map's own allocations are never among those that fail.
        static const std::map<std::string, std::string> before = {
            {"r.R",
             R"({"s":"before: a string longer than a short-string buffer","children":[{"i32":1}],"ms":{"k":"v"},)"
             R"("any":{"@type":"type.googleapis.com/google.protobuf.Duration","value":"1s"},"st":{"k":[1]}})"},
            {"vyro.protocol.Message",
             R"({"msgId":"before","verb":"SET","path":"/before","result":{"code":"NOT_FOUND","what":"before"},)"
             R"("payload":{"@type":"type.googleapis.com/google.protobuf.Int32Value","value":5}})"},
            {"vyro.protocol.integrations.Integrations",
             R"({"integrations":[{"name":"before","individualApplicationPreferences":{"a":{"enabled":true}}}]})"},
            {"vyro.protocol.integrations.Install", R"({"guid":"before","customTags":{"k":"v"}})"},
            {"google.protobuf.Struct", R"({"before":[1,"x",{"y":null}]})"},
            {"google.protobuf.Value", R"({"before":true})"},
            {"google.protobuf.ListValue", R"(["before",1])"},
            {"google.protobuf.Any", R"({"@type":"type.googleapis.com/google.protobuf.StringValue","value":"before"})"},
            {"google.protobuf.Timestamp", R"("2000-01-01T00:00:00Z")"},
            {"google.protobuf.Duration", R"("-2.5s")"},
            {"google.protobuf.FieldMask", R"("before.path,other")"},
            {"google.protobuf.StringValue", R"("before: longer than a short-string buffer")"},
            {"google.protobuf.Int64Value", R"("-7")"},
        };
        // Looked up by descriptor and not by class, so that r.R, which has no class of its own, is
        // found in the same way as the generated types.
        const auto found = before.find(message.GetDescriptor()->full_name());
        ASSERT_NE(before.end(), found) << message.GetDescriptor()->full_name();
        // Read by the reader under test, with default options, no room and nothing failing. The
        // texts above must therefore be good without the leniencies some cases switch on, such as
        // unknown members or enum names in another case.
        const auto result = pb::read_json(found->second, message, {});
        ASSERT_TRUE(result.ok()) << result.refusal;
    }

    // Reads `c` with each allocation failing in turn; returns the number of
    // failure points.
    std::size_t sweep(const read_case& c, failing_allocations::then_t then)
    {
        // The one read that the reference and every attempt share, so that the two differ in
        // nothing but the failing allocations. `result` is assigned once read_json has returned:
        // an attempt that throws leaves it as it was, and after a sweep it holds what the last
        // attempt gave.
        const auto read = [&](gp::Message& message, pb::json_read_result& result) {
            std::unique_ptr<listing_room> room;
            // A new room for each attempt, so that what one attempt asked for does not count
            // against the next one's limit. It is made inside the swept call, which makes its own
            // allocation a failure point too. Without a limit the pointer stays null and read_json
            // is handed no room.
            if (c.room_limit != no_room)
                room = std::make_unique<listing_room>(c.room_limit);
            result = pb::read_json(c.text, message, c.options, room.get());
        };
        // With memory enough: what every attempt that gets through gives.
        std::unique_ptr<gp::Message> reference(c.prototype->New());
        // The reference starts from the same contents as the message swept below. Bytes taken from
        // the one can then be compared with the other, before the read as well as after it.
        fill(*reference);
        // Maps have no fixed order of entries, so two equal messages may serialise differently.
        // The bytes are taken in a deterministic form to make equality of strings stand for
        // equality of messages.
        const std::string before = deterministic_bytes(*reference);
        pb::json_read_result expected;
        read(*reference, expected);
        // The outcome is checked first without failures, so a case that is wrong in itself shows
        // here and not as a puzzling mismatch at the end of the sweep.
        EXPECT_EQ(c.expected, expected.result) << expected.refusal;
        const std::string after = deterministic_bytes(*reference);
        // If the text gave what the message already held, "untouched" and "read" would look the
        // same and neither check of the sweep could fail. Cases that expect a refusal are exempt,
        // as such a read has nothing to change.
        if (c.expected == outcome::read)
            EXPECT_NE(before, after) << "the text changes nothing: the case shows nothing";
        // A refusal by the room should come part-way, once the read has something to undo. With a
        // limit of 0 the very first ask is turned down, so that case is let off.
        if (c.expected == outcome::no_room && c.room_limit > 0)
            EXPECT_GT(expected.offset, 0u) << "the room said no before the read began";

        // Declared before the message, so it outlives it. In an arena case the arena owns the
        // message and `owned` stays null; otherwise `owned` does. Freeing an arena's message
        // through a unique_ptr would be an error. The reference is on the heap in both cases, so
        // an arena read is also held to what a heap read gives.
        gp::Arena arena;
        std::unique_ptr<gp::Message> owned(c.on_arena ? nullptr : c.prototype->New());
        gp::Message* const message = c.on_arena ? c.prototype->New(&arena) : owned.get();
        fill(*message);
        pb::json_read_result result;
        // The message is filled once and then goes through every attempt without being renewed.
        // The check after each failure is what allows that: the next attempt starts from the same
        // contents, and damage too small to show at one failure still has later attempts to show
        // in.
        const std::size_t points =
            sweep_allocation_failures([&] { read(*message, result); },
                                      [&](std::size_t) { ASSERT_EQ(before, deterministic_bytes(*message)); }, then);
        // The result of the attempt that got through must match the reference in its outcome, its
        // refusal text and where the member set aside was found. Traces left in the reader or its
        // caches by the failed attempts would show here.
        EXPECT_EQ(expected.result, result.result) << result.refusal;
        EXPECT_EQ(expected.refusal, result.refusal);
        EXPECT_EQ(expected.set_aside_found, result.set_aside_found);
        EXPECT_EQ(expected.set_aside_offset, result.set_aside_offset);
        // Held for every outcome and not only `read`: where the text is refused or the room says
        // no, the message has to end as the reference ended under the same refusal.
        EXPECT_EQ(after, deterministic_bytes(*message)) << "the read gave otherwise after the failures";
        return points;
    }

    // The prototypes of generated types last as long as the process, so a case can keep the
    // address of the reference returned here.
    const gp::Message& generated(const gp::Descriptor* type)
    {
        return *gp::MessageFactory::generated_factory()->GetPrototype(type);
    }

    // The order of these members matters. The factory is built on the pool's address and the
    // prototypes describe themselves with its descriptors, so the pool has to be made first and
    // destroyed last.
    gp::DescriptorPool m_pool;
    gp::DynamicMessageFactory m_factory;
    // Owned by `m_factory`. Null when the schema did not build or the type was not found, in which
    // case a test must stop before it makes a message from it.
    const gp::Message* m_r = nullptr;
};

// 48 bytes long: 44 of ASCII and a last character of four bytes in UTF-8. That is beyond the
// buffers of the common standard libraries (15 or 22 characters), so each copy takes an
// allocation, and with it a failure point that a short text would not give.
const std::string long_text = "a string that no short-string buffer holds, \xf0\x9f\x98\x80";

// An element of a list, a map's entry or a string, made when the list
// cannot grow: the reader grows the list first. (Through protobuf's
// reflection the element was made first and lost when the list could not
// grow.)
TEST_F(reader_allocation_failures, an_element_made_when_its_list_cannot_grow_is_not_lost)
{
    ASSERT_NE(nullptr, m_r);
    // Nine elements and not one, so that a list has to grow while it already holds some. The text
    // serves two types: children of an r.R, for which "i32" and "s" are real members, and a
    // ListValue, where each object becomes a Struct.
    const std::string nine_messages = R"([{},{"i32":1},{},{},{},{},{},{},{"s":"last"}])";
    const std::string nine_strings = "[\"" + long_text + "\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\",\"i\"]";
    // One case for each way a list is filled: messages, strings with bytes, map entries, the paths
    // split out of one FieldMask string, lists of a generated type, and Values. A list filled
    // along a path of its own needs a case here, since the others would not reach it.
    const std::vector<read_case> cases = {
        {"messages", m_r, R"({"children":)" + nine_messages + "}", {}, outcome::read},
        {"strings and bytes",
         m_r,
         R"({"rs":)" + nine_strings + R"(,"rby":["QQ","QQ","QQ","QQ","QQ","QQ","QQ","QQ","QQ"]})",
         {},
         outcome::read},
        {"map entries",
         m_r,
         R"({"ms":{"a":"","b":"","c":"","d":"","e":"","f":"","g":"","h":"","i":""}})",
         {},
         outcome::read},
        {"a FieldMask's paths", &generated(gp::FieldMask::descriptor()), R"("a,b,c,d,e,f,g,h,i")", {}, outcome::read},
        {"a product type's lists",
         &generated(vyro::protocol::integrations::Integrations::descriptor()),
         R"({"integrations":[{"supportedApplicationIds":["a","b","c","d","e","f","g","h","i"]},{},{},{},{},{},{},{},{}]})",
         {},
         outcome::read},
        {"Values in a ListValue", &generated(gp::ListValue::descriptor()), nine_messages, {}, outcome::read},
    };
    // Every case is swept twice, as the two ends of a failure test different code. With `succeed`
    // memory is back at once and what runs during the unwinding can allocate; with `fail` it
    // cannot, so a clean-up that needs memory shows.
    for (const auto& c : cases)
        for (const auto then : {failing_allocations::then_t::succeed, failing_allocations::then_t::fail}) {
            SCOPED_TRACE(c.name + (then == failing_allocations::then_t::fail ? ", every later one failing" : ""));
            sweep(c, then);
        }
}

// A oneof's message member given again: the first one's message is freed
// when the member is cleared, and the oneof then set anew. (Through
// protobuf's reflection the oneof named its new member before the message
// was made, so a failed allocation left it naming the freed one: the
// destructor freed it again and the process ended.)
TEST_F(reader_allocation_failures, a_oneofs_message_member_given_again_fails_whole)
{
    ASSERT_NE(nullptr, m_r);
    // Each text sets a oneof twice. In the first and last the same member comes again; in the
    // middle two the member itself changes, as a Value keeps its kinds in a oneof: `[1]` makes it
    // a list, and `{"a":1}` then has to free that list and make a Struct.
    const std::vector<read_case> cases = {
        {"a oneof's message member", m_r, R"({"ob":{"s":"x"},"ob":{"s":"y"}})", {}, outcome::read},
        {"a Value member, a list then an object", m_r, R"({"v":[1],"v":{"a":1}})", {}, outcome::read},
        {"a Struct's key, a list then an object",
         &generated(gp::Struct::descriptor()),
         R"({"a":[1],"a":{"b":2}})",
         {},
         outcome::read},
        {"a product type's oneof",
         &generated(vyro::protocol::integrations::Integrations::descriptor()),
         R"({"integrations":[{"ledSdk":{"configOptions":[{"groupVal":{},"groupVal":{"isCollapsed":true}}]}}]})",
         {},
         outcome::read},
    };
    for (const auto& c : cases)
        for (const auto then : {failing_allocations::then_t::succeed, failing_allocations::then_t::fail}) {
            SCOPED_TRACE(c.name + (then == failing_allocations::then_t::fail ? ", every later one failing" : ""));
            sweep(c, then);
        }
}

// An Any's payload: of a product type with a map (a generated map cannot be
// destroyed once its table failed to grow: protobuf 3.21 records the new
// size before it makes the table, and its destructor then walks past the old
// one), and of a type of no generated code (protobuf's factory cannot be
// destroyed once building a prototype failed). Read and packed as dynamic
// messages of a factory that outlives a failure.
TEST_F(reader_allocation_failures, an_anys_payload_fails_whole)
{
    ASSERT_NE(nullptr, m_r);
    // In the first text nine keys, "a" to "i", make the map grow, and the tenth entry lands on
    // "a", which is already there. In the second the payload is of the schema's own type and comes
    // twice in one list, so that the type is needed again after its first use, with maps, a oneof
    // and a list of well-known types inside it.
    const std::vector<read_case> cases = {
        {"a product type with a map",
         m_r,
         R"({"any":{"@type":"type.googleapis.com/vyro.protocol.integrations.Install","guid":"g",)"
         R"("customTags":{"a":"1","b":"2","c":"3","d":"4","e":"5","f":"6","g":"7","h":"8","i":"9","a":"again"}}})",
         {},
         outcome::read},
        {"a type of no generated code",
         m_r,
         R"({"rany":[{"@type":"type.googleapis.com/r.R","mv":{"k":{"a":1}},"mi":{"1":"x"},"children":[{}],)"
         R"("ob":{"rts":["1970-01-01T00:00:00Z"]}},{"@type":"type.googleapis.com/r.R","s":"again"}]})",
         {},
         outcome::read},
    };
    for (const auto& c : cases)
        for (const auto then : {failing_allocations::then_t::succeed, failing_allocations::then_t::fail}) {
            SCOPED_TRACE(c.name + (then == failing_allocations::then_t::fail ? ", every later one failing" : ""));
            sweep(c, then);
        }
}

// A message on an arena, of a product type with maps, read into: the read
// holds its message on the same arena, so that handing it over copies
// nothing. (Read apart on the heap, it was copied across, which synced its
// maps, and a map whose table failed to grow then crashed its destructor.)
TEST_F(reader_allocation_failures, a_message_on_an_arena_fails_whole)
{
    // Both cases are of generated types, so this test has no need of `m_r` and does not check it.
    // `no_room` is written out here only to reach the member after it, `on_arena`.
    const std::vector<read_case> cases = {
        {"a map of strings",
         &generated(vyro::protocol::integrations::Install::descriptor()),
         R"({"guid":"g","customTags":{"a":"1","b":"2","c":"3","d":"4","e":"5","f":"6","g":"7","h":"8","i":"9"}})",
         {},
         outcome::read,
         no_room,
         true},
        {"maps of messages in a list, and a oneof",
         &generated(vyro::protocol::integrations::Integrations::descriptor()),
         R"({"integrations":[{"individualApplicationPreferences":{"a":{},"b":{},"c":{},"d":{},"e":{},"f":{},"g":{},)"
         R"("h":{},"i":{"enabled":true}},"ledSdk":{"configOptions":[{"boolVal":{},"boolVal":{"value":true}}]}},{}]})",
         {},
         outcome::read,
         no_room,
         true},
    };
    for (const auto& c : cases)
        for (const auto then : {failing_allocations::then_t::succeed, failing_allocations::then_t::fail}) {
            SCOPED_TRACE(c.name + (then == failing_allocations::then_t::fail ? ", every later one failing" : ""));
            sweep(c, then);
        }
}

// The starting point of several sets of options below. Returned by value, so each caller adds to a
// copy of its own.
pb::json_read_options ignoring()
{
    pb::json_read_options options;
    options.ignore_unknown_fields = true;
    return options;
}

TEST_F(reader_allocation_failures, each_failure_is_a_bad_alloc_with_the_message_as_it_was)
{
    ASSERT_NE(nullptr, m_r);
    const gp::Message& envelope = generated(vyro::protocol::Message::descriptor());
    const gp::Message& integrations = generated(vyro::protocol::integrations::Integrations::descriptor());
    const gp::Message& install = generated(vyro::protocol::integrations::Install::descriptor());

    // The envelope of the API's JSON frames, its payload set aside and then
    // read alone from where it starts, as the route's template.
    const std::string frame =
        R"({"msgId":"m1","verb":"get","path":"/integrations","origin":")" + long_text +
        R"(","payload":{"@type":"ignored","integrations":[{"name":"a","guid":"g","launchType":"ON_FOCUS",)"
        R"("supportedApplicationIds":["x",")" +
        long_text +
        R"("],"individualApplicationPreferences":{"p":{"enabled":true},"q":{},"p":{}},)"
        R"("ledSdk":{"configOptions":[{"label":"l","boolVal":{"value":true}},)"
        R"({"groupVal":{"subValues":[{"intVal":{"value":-3}}]}}]}},{}]},"unknown":[{"x":[1]}]})";
    // The frame needs both leniencies: it ends in a member called "unknown", which the envelope
    // lacks, and it gives its verb in lower case, where the enum's names are in capitals, as in
    // the "SET" that `fill` reads with default options.
    pb::json_read_options envelope_options = ignoring();
    envelope_options.case_insensitive_enums = true;
    envelope_options.set_aside = "payload";
    // A read ahead of the table, just to learn where the payload starts. The offset cannot be
    // written down as a number, as it moves with whatever comes before the payload in the frame.
    std::unique_ptr<gp::Message> probe(envelope.New());
    const auto found = pb::read_json(frame, *probe, envelope_options);
    // Fatal, because the table below cuts the frame at this offset: without a member found, the
    // payload's case would start in the wrong place.
    ASSERT_TRUE(found.ok() && found.set_aside_found) << found.refusal;
    pb::json_read_options payload_options = ignoring();
    // The frame's payload begins with an "@type" that names no real type. Integrations has no such
    // member, and the option has the reader pass over it.
    payload_options.skip_type_member = true;
    // The text cut from the frame runs on to the frame's end, so after the payload's closing brace
    // come `,"unknown":[...]` and the brace of the envelope. The read has to stop after one value
    // and not refuse what follows.
    payload_options.first_value_only = true;

    // For the case with "two-words", which has to match TWO_WORDS across both case and the hyphen,
    // and with "NOPE", which matches nothing and is dropped from the list because unknown names
    // are ignored.
    pb::json_read_options enums = ignoring();
    enums.case_insensitive_enums = true;

    // The spellings are chosen as much as the shapes. A 64-bit integer comes as a string, as a
    // number and as `3e2`, which is 300; bytes come padded, unpadded and in the URL-safe alphabet;
    // and one Any gives its value before its "@type", so its type is not yet known when the value
    // is met. A key or member given twice makes the reader replace what it has already built.
    const std::vector<read_case> cases = {
        {"scalars, 64-bit integers as strings and numbers, bytes, enums by name and number",
         m_r,
         R"({"i32":-5,"i64":"-9223372036854775808","u64":"18446744073709551615","d":"NaN","f":1.5,"b":true,)"
         R"("s":")" +
             long_text +
             R"(","by":"QUJDRA==","e":"TWO_WORDS","re":["ONE",2,"0"],"ri64":["1",-2,3e2],"rby":["-_8","QQ"]})",
         {},
         outcome::read},
        {"enums in any case, and names the type lacks skipped", m_r,
         R"({"e":"two-words","re":["one","NOPE",1],"nv":null})", enums, outcome::read},
        {"objects nested, lists of them, arrays in arrays read as their elements",
         m_r,
         R"({"child":{"s":"c","child":{"children":[{"i32":1},[{"s":"in an inner array"},[{}]]]}},)"
         R"("children":[{"rs":[["a"],[["b",")" +
             long_text + R"("]]]}],"ri64":[[1,[2]],3]})",
         {},
         outcome::read},
        {"maps of strings and of messages, a key given twice, integer keys",
         m_r,
         R"({"ms":{"a":"1","b":")" + long_text +
             R"(","a":"again"},"mr":{"k":{"i32":1,"mr":{"in":{"s":"x"}}},"k":{"s":"the last one"},"j":{}},)"
             R"("mi":{"-3":"minus three","7":"seven"}})",
         {},
         outcome::read},
        {"a oneof given one member, the other null", m_r, R"({"oa":"x","ob":null})", {}, outcome::read},
        {"a oneof given both members, refused at the end",
         m_r,
         R"({"children":[{"s":")" + long_text + R"("}],"ob":{"s":"x"},"oa":"y"})",
         {},
         outcome::refused},
        {"unknown members skipped, of every shape", m_r,
         R"({"nope":{"a":[1,{"b":")" + long_text + R"("}],"c":{}},"s":"read","":1,"more":[[[]]],"i32":2})", ignoring(),
         outcome::read},
        {"the well-known types as fields",
         m_r,
         R"({"ts":"2017-01-15T01:30:15.01Z","du":"-1.5s","fm":"fooBar,baz.quxQuux","dw":"Infinity","i64w":"-5",)"
         R"("u64w":"18446744073709551615","sw":")" +
             long_text +
             R"(","byw":"QUJD","bw":true,"em":{},"nv":null,"rts":["1970-01-01T00:00:00Z",)"
             R"("2000-01-01T00:00:00.5+01:00"]})",
         {},
         outcome::read},
        {"Struct, Value and ListValue nested",
         m_r,
         R"({"st":{"a":[1,{"b":[null,true,")" + long_text +
             R"("]}],"c":{"d":{}},"a":{"again":[]}},"v":[{"e":[[]]},-0.5],"lv":[1,[2,{"f":null}]],)"
             R"("rv":[null,"x",{}],"mv":{"k":{"l":[{}]},"n":null}})",
         {},
         outcome::read},
        {"Anys of a product type, of a well-known type, of the text's own type, and in one another",
         m_r,
         R"({"any":{"@type":"type.googleapis.com/vyro.protocol.integrations.Install","guid":"g",)"
         R"("customTags":{"a":"b","a":"c"}},"rany":[)"
         R"({"@type":"type.googleapis.com/google.protobuf.Struct","value":{"a":[1,{"b":"c"}]}},)"
         R"({"value":"1.5s","@type":"type.googleapis.com/google.protobuf.Duration"},)"
         R"({"@type":"type.googleapis.com/r.R","s":"own","mr":{"k":{"i32":1}},)"
         R"("any":{"@type":"type.googleapis.com/google.protobuf.Any","value":)"
         R"({"@type":"type.googleapis.com/google.protobuf.Int64Value","value":"-9"}}},{}]})",
         {},
         outcome::read},
        {"an envelope, its payload set aside", &envelope, frame, envelope_options, outcome::read},
        {"the payload alone, first value only, its @type skipped", &integrations, frame.substr(found.set_aside_offset),
         payload_options, outcome::read},
        {"a product type's map of strings, a key given twice",
         &install,
         R"({"guid":")" + long_text + R"(","customTags":{"a":"1","b":"2","a":"3"}})",
         {},
         outcome::read},
        {"a Struct, the whole text",
         &generated(gp::Struct::descriptor()),
         R"({"a":{"b":[1,2,{"c":")" + long_text + R"("}]},"d":null,"a":[]})",
         {},
         outcome::read},
        {"a Value, the whole text",
         &generated(gp::Value::descriptor()),
         R"([{"a":[null,[]]},"x",1,false])",
         {},
         outcome::read},
        {"a ListValue, the whole text",
         &generated(gp::ListValue::descriptor()),
         R"([[],[{}],[[1]]])",
         {},
         outcome::read},
        {"an Any of a product type, the whole text",
         &generated(gp::Any::descriptor()),
         R"({"@type":"type.googleapis.com/vyro.protocol.integrations.Integrations",)"
         R"("integrations":[{"name":"n","individualApplicationPreferences":{"a":{}}}]})",
         {},
         outcome::read},
        {"an Any of a well-known type, the whole text",
         &generated(gp::Any::descriptor()),
         R"({"@type":"type.googleapis.com/google.protobuf.ListValue","value":[1,{"a":"b"}]})",
         {},
         outcome::read},
        {"a Timestamp, the whole text",
         &generated(gp::Timestamp::descriptor()),
         R"("1999-12-31T23:59:59.999Z")",
         {},
         outcome::read},
        {"a Duration, the whole text",
         &generated(gp::Duration::descriptor()),
         R"("315576000000.999999999s")",
         {},
         outcome::read},
        {"a FieldMask, the whole text",
         &generated(gp::FieldMask::descriptor()),
         R"("aVeryLongPathNameThatLeavesTheBuffer.andAnother,b")",
         {},
         outcome::read},
        {"a wrapper, the whole text",
         &generated(gp::StringValue::descriptor()),
         "\"" + long_text + "\"",
         {},
         outcome::read},
        {"a 64-bit wrapper from a string, the whole text",
         &generated(gp::Int64Value::descriptor()),
         R"("9223372036854775807")",
         {},
         outcome::read},
        // The first ask (64 KiB at least) is granted; the next, once the
        // read holds that much, is not.
        {"a room that says no part-way",
         m_r,
         R"({"children":[{"s":")" + long_text + R"("},{"i32":1}],"s":")" + std::string(100 * 1024, 's') + "\"}",
         {},
         outcome::no_room,
         96 * 1024},
        {"a room that says no at once", m_r, R"({"children":[{}]})", {}, outcome::no_room, 0},
        {"a room that says yes", m_r, R"({"children":[{"s":")" + long_text + R"("}]})", {}, outcome::read, 1 << 20},
    };
    std::size_t points = 0;
    for (const auto& c : cases)
        for (const auto then : {failing_allocations::then_t::succeed, failing_allocations::then_t::fail}) {
            SCOPED_TRACE(c.name + (then == failing_allocations::then_t::fail ? ", every later one failing" : ""));
            // The sum covers both ways of failing, so each case adds its own number of failure
            // points twice, or nearly so where the way of failing changes the path taken.
            points += sweep(c, then);
            // An ASSERT inside `sweep`, `fill` or the check after a failure leaves only that
            // function or lambda. Without this the loop would go on, and one broken case would be
            // buried under the failures of the rest.
            if (HasFatalFailure())
                return;
        }
    // Guards against a sweep that passes because it did nothing: were the injector not to reach
    // the reader's allocations, every comparison above would still hold. A floor and not an exact
    // number, as the count depends on the standard library and on protobuf.
    EXPECT_GT(points, 1000u);
}

// --- the cost of a binary form ------------------------------------------------

TEST_F(reader_allocation_failures, parsed_cost_allocates_nothing)
{
    ASSERT_NE(nullptr, m_r);
    vyro::protocol::integrations::Integrations integrations;
    // Enough elements for a form of some size, each with a string, a list, a map and a oneof
    // nested in it. The map's key is the index, "0" to "49", and each element has a map of its own
    // with one entry.
    for (int i = 0; i < 50; ++i) {
        auto& one = *integrations.add_integrations();
        one.set_name(long_text);
        one.add_supported_application_ids("id");
        (*one.mutable_individual_application_preferences())[std::to_string(i)].set_enabled(true);
        one.mutable_led_sdk()->add_config_options()->mutable_group_val()->add_sub_values()->set_label("l");
    }
    vyro::protocol::Message envelope;
    envelope.set_path("/p");
    envelope.set_msg_id(long_text);
    // Packing serialises the message into the Any's bytes field, so the envelope's form carries a
    // second binary form inside it.
    envelope.mutable_payload()->PackFrom(integrations);
    gp::Struct structure;
    (*structure.mutable_fields())["a"].mutable_list_value()->add_values()->mutable_struct_value();
    std::unique_ptr<gp::Message> own(m_r->New());
    // Filled from JSON because r.R has no generated setters. Memory is plentiful here; the reader
    // only prepares the input and is not what this test measures.
    ASSERT_TRUE(
        pb::read_json(R"({"children":[{"mr":{"k":{"mi":{"1":"x"}}}}],"rany":[{}],"rv":[1],"ri64":[1,2]})", *own, {})
            .ok());
    const std::string nested = [] {
        // Sub-messages 200 deep, past the depth the parse refuses.
        std::string bytes;
        for (int i = 0; i < 200; ++i) {
            vyro::protocol::integrations::Integration_ConfigOption option;
            option.mutable_group_val()->mutable_sub_values()->Add()->ParseFromString(bytes);
            bytes = option.SerializeAsString();
        }
        return bytes;
    }();
    // Serialised once and used twice: whole, and cut to its first half, so that the cost is also
    // asked of a form that breaks off before its end.
    const std::string integrations_bytes = integrations.SerializeAsString();
    // The prototype says how the bytes are to be understood, and both kinds are covered: generated
    // types and the dynamic r.R. The bytes are kept as strings made beforehand, so that nothing in
    // the measured call has to build them.
    const std::vector<std::pair<const gp::Message*, std::string>> inputs = {
        {&generated(vyro::protocol::integrations::Integrations::descriptor()), integrations_bytes},
        {&generated(vyro::protocol::integrations::Integrations::descriptor()),
         integrations_bytes.substr(0, integrations_bytes.size() / 2)},
        {&generated(vyro::protocol::Message::descriptor()), envelope.SerializeAsString()},
        {&generated(gp::Struct::descriptor()), structure.SerializeAsString()},
        {&generated(vyro::protocol::integrations::Integration_ConfigOption::descriptor()), nested},
        {m_r, own->SerializeAsString()},
        {m_r, std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11)},
        {&generated(gp::Any::descriptor()), std::string("\x12\x80\x80\x80\x80\x10", 6)},
    };
    for (const auto& [prototype, bytes] : inputs) {
        SCOPED_TRACE(prototype->GetTypeName() + ", " + std::to_string(bytes.size()) + " bytes");
        // Asked once with memory enough, before anything is armed. This gives the value to compare
        // with, and it takes any set-up protobuf does on first use out of the measured call. The
        // value itself is not checked against a known cost, only that both calls agree.
        const std::size_t expected = pb::parsed_cost(*prototype, bytes);
        // Declared outside the block so that the results outlive the injector. The assertions come
        // after it is gone, since googletest allocates when it reports and would otherwise fail,
        // or add to the count.
        std::size_t cost = 0;
        std::size_t allocations = 0;
        bool threw = false;
        {
            // Armed from the first allocation on, with every later one failing as well, so no
            // allocation by this thread could succeed unnoticed.
            failing_allocations failing(0, failing_allocations::then_t::fail);
            try {
                cost = pb::parsed_cost(*prototype, bytes);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            // Read while the injector still exists, and after the catch, so that it is taken
            // whether or not the call threw.
            allocations = failing.count();
        }
        EXPECT_FALSE(threw);
        // More than the check for a throw can tell: an allocation that fails by returning null, as
        // the nothrow forms do, is counted all the same, and so is one whose std::bad_alloc was
        // caught on the way.
        EXPECT_EQ(0u, allocations);
        EXPECT_EQ(expected, cost);
    }
}

}  // namespace
