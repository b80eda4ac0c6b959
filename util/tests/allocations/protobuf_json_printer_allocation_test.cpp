// The JSON printer when memory runs out at each of its allocations in turn:
// every attempt ends in std::bad_alloc with the caller's text untouched,
// never in a terminate, and the message prints whole afterwards. On a
// message of each well-known type, and on the injector itself.
#include "vyro/util/protobuf_json_printer.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/api.pb.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/field_mask.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/type.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "allocations/failing_allocations.hpp"

namespace {

namespace gp = google::protobuf;
namespace pb = vyro::util::protobuf;
using vyro::testing::failing_allocations;
using vyro::testing::sweep_allocation_failures;

// Kept where the optimiser cannot drop the allocation that made it.
void* volatile g_sink = nullptr;

TEST(failing_allocations, fails_the_armed_threads_nth_allocation_and_no_other)
{
    // Another thread allocates while this one is armed to fail its first:
    // told and waited for through atomics, which allocate nothing.
    std::atomic<int> stage{0};
    std::thread other([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (stage.load() != 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        g_sink = ::operator new(8);
        ::operator delete(g_sink);
        stage.store(2);
    });
    bool other_done = false;
    bool failed_before = true;
    bool aligned_threw = false;
    std::size_t count = 0;
    {
        failing_allocations failing(2);
        stage.store(1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (stage.load() != 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        other_done = stage.load() == 2;
        g_sink = ::operator new(8);
        ::operator delete(g_sink);
        g_sink = ::operator new[](8);
        ::operator delete[](g_sink);
        failed_before = failing.failed();
        try {
            g_sink = ::operator new(8, std::align_val_t(64));
        } catch (const std::bad_alloc&) {
            aligned_threw = true;
        }
        // The ones after it succeed.
        g_sink = ::operator new(8);
        ::operator delete(g_sink);
        count = failing.count();
        EXPECT_TRUE(failing.failed());
    }
    other.join();
    EXPECT_TRUE(other_done) << "the other thread's allocation failed or never came";
    EXPECT_FALSE(failed_before);
    EXPECT_TRUE(aligned_threw);
    EXPECT_EQ(4u, count);
    {
        failing_allocations failing(0, failing_allocations::then_t::fail);
        void* const plain = ::operator new(8, std::nothrow);
        void* const aligned = ::operator new[](8, std::align_val_t(32), std::nothrow);
        bool threw = false;
        try {
            g_sink = new char[8];
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        count = failing.count();
        EXPECT_EQ(nullptr, plain);
        EXPECT_EQ(nullptr, aligned);
        EXPECT_TRUE(threw);
    }
    EXPECT_EQ(3u, count);
    // Disarmed again.
    g_sink = ::operator new(8, std::align_val_t(64));
    ::operator delete(g_sink, std::align_val_t(64));
}

void pack(gp::Any& any, const gp::Message& payload)
{
    any.set_type_url("type.googleapis.com/" + payload.GetDescriptor()->full_name());
    any.set_value(payload.SerializeAsString());
}

// One message of each well-known type, and one that holds them.
std::vector<std::unique_ptr<gp::Message>> messages()
{
    std::vector<std::unique_ptr<gp::Message>> all;
    auto time = std::make_unique<gp::Timestamp>();
    time->set_seconds(1700000000);
    time->set_nanos(120000000);
    auto duration = std::make_unique<gp::Duration>();
    duration->set_seconds(-315576000000);
    duration->set_nanos(-1);
    auto mask = std::make_unique<gp::FieldMask>();
    mask->add_paths("foo_bar.baz_qux");
    mask->add_paths("a_b");
    auto object = std::make_unique<gp::Struct>();
    (*object->mutable_fields())["a"].set_number_value(1.5);
    (*object->mutable_fields())["b"].mutable_list_value()->add_values()->set_null_value(gp::NULL_VALUE);
    (*(*object->mutable_fields())["c"].mutable_struct_value()->mutable_fields())["\xe2\x80\xa8"].set_string_value(
        "<\"long enough to leave the short-string buffer\">");
    auto value = std::make_unique<gp::Value>();
    value->mutable_list_value()->add_values()->set_bool_value(true);
    *value->mutable_list_value()->add_values()->mutable_struct_value() = *object;
    auto list = std::make_unique<gp::ListValue>();
    list->add_values()->set_number_value(1e21);
    list->add_values()->set_string_value("x");
    auto text = std::make_unique<gp::StringValue>();
    text->set_value("a string that no short-string buffer holds, \xf0\x9f\x98\x80");
    auto bytes = std::make_unique<gp::BytesValue>();
    bytes->set_value(std::string(100, '\xff'));
    auto large = std::make_unique<gp::Int64Value>();
    large->set_value(INT64_MIN);
    auto real = std::make_unique<gp::DoubleValue>();
    real->set_value(0.1);
    auto any = std::make_unique<gp::Any>();
    pack(*any, *time);
    auto nested = std::make_unique<gp::Any>();
    gp::Any inner;
    pack(inner, *object);
    pack(*nested, inner);
    // A product type holding them: its options' values are Anys.
    auto type = std::make_unique<gp::Type>();
    type->set_name("a.Type");
    type->add_fields()->set_name("field");
    gp::Option& option = *type->add_options();
    option.set_name("wrapped");
    pack(*option.mutable_value(), *large);
    type->mutable_source_context()->set_file_name("a.proto");
    auto any_of_type = std::make_unique<gp::Any>();
    pack(*any_of_type, *type);
    for (auto* message : std::initializer_list<gp::Message*>{
             time.release(), duration.release(), mask.release(), object.release(), value.release(), list.release(),
             new gp::Empty, text.release(), bytes.release(), large.release(), real.release(), any.release(),
             nested.release(), type.release(), any_of_type.release()})
        all.emplace_back(message);
    return all;
}

// A type of a pool of its own, whose Any payloads are built by a factory
// of their own each time: a map, an Any, itself.
constexpr const char* own_schema = R"(
  name: "p.proto" package: "p" syntax: "proto3" dependency: "google/protobuf/any.proto"
  message_type {
    name: "P"
    field { name: "m" number: 1 type: TYPE_MESSAGE type_name: ".p.P.MEntry" label: LABEL_REPEATED }
    field { name: "a" number: 2 type: TYPE_MESSAGE type_name: ".google.protobuf.Any" label: LABEL_OPTIONAL }
    field { name: "s" number: 3 type: TYPE_STRING label: LABEL_OPTIONAL }
    nested_type { name: "MEntry" field { name: "key" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "value" number: 2 type: TYPE_MESSAGE type_name: ".p.P" label: LABEL_OPTIONAL }
      options { map_entry: true } }
  }
)";

TEST(printer_allocation_failures, each_failure_is_a_bad_alloc_with_the_text_untouched)
{
    gp::DescriptorPool pool(gp::DescriptorPool::generated_pool());
    gp::FileDescriptorProto file;
    ASSERT_TRUE(gp::TextFormat::ParseFromString(own_schema, &file));
    ASSERT_NE(nullptr, pool.BuildFile(file));
    gp::DynamicMessageFactory factory(&pool);
    std::unique_ptr<gp::Message> own(factory.GetPrototype(pool.FindMessageTypeByName("p.P"))->New());
    ASSERT_TRUE(gp::TextFormat::ParseFromString(
        R"(s: "outer" a { type_url: "type.googleapis.com/p.P" value: "\n\x0b\n\x01k\x12\x06\x1a\x04deep\x1a\x05inner" })",
        own.get()));
    std::vector<std::unique_ptr<gp::Message>> all = messages();
    all.push_back(std::move(own));
    std::size_t points = 0;
    for (const auto& message : all)
        for (const pb::json_print_options options : {pb::json_print_options{true, true}, pb::json_print_options{}})
            for (const auto then : {failing_allocations::then_t::succeed, failing_allocations::then_t::fail}) {
                SCOPED_TRACE(message->GetTypeName() + (options.print_defaults ? " defaults, indented" : "") +
                             (then == failing_allocations::then_t::fail ? ", every later one failing" : ""));
                std::string expected;
                ASSERT_EQ("", pb::print_json(*message, options, expected));
                std::string text = "before";
                std::string refusal;
                points += sweep_allocation_failures([&] { refusal = pb::print_json(*message, options, text); },
                                                    [&](std::size_t) { ASSERT_EQ("before", text); }, then);
                EXPECT_EQ("", refusal);
                EXPECT_EQ(expected, text) << "the message printed otherwise after the failures";
            }
    // (A short text allocates nothing: the wrappers, Empty.)
    EXPECT_GT(points, 400u);
}

// Every field type reachable from `type`, resolved.
void resolve_field_types(const gp::Descriptor& type)
{
    std::vector<const gp::Descriptor*> pending = {&type};
    std::set<const gp::Descriptor*> seen = {&type};
    while (!pending.empty()) {
        const gp::Descriptor& next = *pending.back();
        pending.pop_back();
        for (int i = 0; i < next.field_count(); ++i) {
            if (const gp::Descriptor* held = next.field(i)->message_type(); held != nullptr && seen.insert(held).second)
                pending.push_back(held);
            static_cast<void>(next.field(i)->enum_type());
        }
    }
}

// A payload type never printed before in the process: its first builds
// fail at each allocation in turn (the shared factory of payload types then
// set aside and replaced), and it prints whole at the end.
TEST(printer_allocation_failures, a_payload_types_first_build_fails_at_each_allocation)
{
    gp::Api api;
    api.set_name("an.Api");
    api.add_methods()->set_name("Call");
    api.add_mixins()->set_name("a.Mixin");
    gp::Any any;
    pack(any, api);
    // (The generated pool, a generated type's descriptor and the types of
    // its fields are set up on first use, which a failed allocation leaves
    // broken: protobuf's, so used before.)
    ASSERT_NE(nullptr, gp::DescriptorPool::generated_pool());
    ASSERT_NE(nullptr, any.GetDescriptor());
    resolve_field_types(*api.GetDescriptor());
    std::string text = "before";
    std::string refusal;
    sweep_allocation_failures(
        [&] {
            refusal = pb::print_json(any, {true, true}, text);
        },
        [&](std::size_t) { ASSERT_EQ("before", text); });
    EXPECT_EQ("", refusal);
    std::string again;
    ASSERT_EQ("", pb::print_json(any, {true, true}, again));
    EXPECT_EQ(again, text);
    EXPECT_NE(std::string::npos, text.find("\"a.Mixin\"")) << text;
}

}  // namespace
