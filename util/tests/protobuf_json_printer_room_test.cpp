// The JSON printer's room: what a print holds (its text as it grows, each
// Any's payload parsed to be written, a copy of a message of the caller's
// that holds a map) is asked for before it is taken, for messages of every
// shape; a room that says no part-way stops the print with the caller's text
// untouched; and the text is the one the printer writes without a room.
#include "vyro/util/protobuf_json_printer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/field_mask.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/type.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "vyro/protocol/integrations.pb.h"
#include "vyro/protocol/message.pb.h"
#include "vyro/util/protobuf_json_reader.hpp"
#include "watching_room.hpp"

namespace {

namespace gp = google::protobuf;
namespace pb = vyro::util::protobuf;
namespace integrations = vyro::protocol::integrations;
using outcome = pb::json_print_result::outcome;
using vyro::util::testing::heap_peak;
using vyro::util::testing::watching_room;

// Before any thread starts.
const bool g_heap_peak_seen = heap_peak::install();

std::unique_ptr<gp::Any> packed(const gp::Message& payload)
{
    auto any = std::make_unique<gp::Any>();
    any->PackFrom(payload);
    return any;
}

std::unique_ptr<integrations::Integrations> empty_integrations(int count)
{
    auto many = std::make_unique<integrations::Integrations>();
    for (int i = 0; i < count; ++i)
        many->add_integrations();
    return many;
}

struct shape {
    const char* name;
    std::function<std::unique_ptr<gp::Message>()> make;
};

// Each a text of one to a few MB with defaults written (most without too): of many
// small values (an empty sub-message is hundreds of bytes in memory and, of
// a type of 30 fields, some 800 of text with defaults), of few long ones,
// in the caller's message and in Any payloads (parsed to be written), maps
// of the caller's (written from a copy) and of payloads.
std::vector<shape> shapes()
{
    return {
        {"empty sub-messages of a large type", [] { return empty_integrations(3000); }},
        {"empty sub-messages of a large type, echoed in an Any",
         [] {
             vyro::protocol::Message envelope;
             envelope.set_verb(vyro::protocol::Message_Verb_GET);
             envelope.set_path("/many");
             envelope.mutable_result()->set_code(vyro::protocol::Result_Code_SUCCESS);
             envelope.mutable_payload()->PackFrom(*empty_integrations(3000));
             return std::unique_ptr<gp::Message>(new vyro::protocol::Message(envelope));
         }},
        {"packed numbers",
         [] {
             auto tokens = std::make_unique<vyro::protocol::RegistrationTokens>();
             for (std::uint32_t i = 0; i < 200000; ++i)
                 tokens->add_tokens(i * 2654435761u);
             return tokens;
         }},
        {"packed numbers in an Any",
         [] {
             vyro::protocol::RegistrationTokens tokens;
             for (std::uint32_t i = 0; i < 200000; ++i)
                 tokens.add_tokens(i % 100);
             return packed(tokens);
         }},
        {"a map of strings",
         [] {
             auto install = std::make_unique<integrations::Install>();
             for (int i = 0; i < 20000; ++i)
                 (*install->mutable_custom_tags())["tag" + std::to_string(i)] = std::string(i % 40, 'v');
             return install;
         }},
        {"a map of messages in an Any",
         [] {
             integrations::IntegrationStates states;
             for (int i = 0; i < 20000; ++i)
                 (*states.mutable_integrations())[std::to_string(i)].set_installed(i % 2 == 0);
             return packed(states);
         }},
        {"one long string",
         [] {
             auto text = std::make_unique<gp::StringValue>();
             text->set_value(std::string(2 << 20, 'x'));
             return text;
         }},
        {"a long string of escapes",
         [] {
             auto text = std::make_unique<gp::StringValue>();
             text->set_value(std::string(512 << 10, '\x01') + "\xf0\x9f\x98\x80");
             return text;
         }},
        {"long bytes in an Any",
         [] {
             gp::BytesValue bytes;
             bytes.set_value(std::string(3 << 19, '\xfe'));
             return packed(bytes);
         }},
        {"many Anys, each a payload of its own",
         [] {
             auto type = std::make_unique<gp::Type>();
             for (int i = 0; i < 15000; ++i) {
                 gp::Option& option = *type->add_options();
                 option.set_name("o");
                 gp::Int64Value number;
                 number.set_value(i);
                 option.mutable_value()->PackFrom(number);
             }
             return type;
         }},
        {"Anys in Anys around empty sub-messages",
         [] {
             std::unique_ptr<gp::Any> any = packed(*empty_integrations(3000));
             for (int i = 0; i < 6; ++i)
                 any = packed(*any);
             return any;
         }},
        {"a Struct of Values of every kind",
         [] {
             auto object = std::make_unique<gp::Struct>();
             auto& members = *object->mutable_fields();
             for (int i = 0; i < 10000; ++i) {
                 gp::Value& value = members["m" + std::to_string(i)];
                 switch (i % 5) {
                 case 0:
                     value.mutable_struct_value();
                     break;
                 case 1:
                     value.mutable_list_value()->add_values()->set_number_value(i);
                     break;
                 case 2:
                     value.set_string_value("s");
                     break;
                 case 3:
                     value.set_null_value(gp::NULL_VALUE);
                     break;
                 default:
                     value.set_bool_value(true);
                 }
             }
             return object;
         }},
        {"a list of empty lists in an Any",
         [] {
             gp::ListValue list;
             for (int i = 0; i < 50000; ++i)
                 list.add_values()->mutable_list_value();
             return packed(list);
         }},
        {"a FieldMask of many paths",
         [] {
             auto mask = std::make_unique<gp::FieldMask>();
             for (int i = 0; i < 50000; ++i)
                 mask->add_paths("some_field.next_one");
             return mask;
         }},
    };
}

TEST(json_printer_room, what_a_print_holds_is_asked_for_before_it_is_taken_for_messages_of_every_shape)
{
    for (const auto& [name, make] : shapes()) {
        const std::unique_ptr<gp::Message> message = make();
        for (const bool defaults : {true, false}) {
            SCOPED_TRACE(std::string(name) + (defaults ? ", defaults written" : ""));
            const pb::json_print_options options{defaults, true};
            // Unbounded first: the payload types' prototypes are built
            // once a process, before any room is watched.
            std::string expected;
            ASSERT_EQ("", pb::print_json(*message, options, expected));
            const std::size_t space = message->SpaceUsedLong();

            std::string text;
            watching_room room;
            heap_peak::reset();
            const auto printed = pb::print_json(*message, options, text, &room);
            room.check();
            ASSERT_EQ(outcome::written, printed.result) << printed.refusal;
            EXPECT_EQ(expected, text);
            EXPECT_GE(printed.peak_bytes, text.size());
            // The text keeps no more than a little past its end: its holder
            // is charged for its size.
            EXPECT_LE(text.capacity() - text.size(), 64u * 1024);
            // Never more than it asked for, at any ask or once written (64
            // KiB for the printer's own few objects).
            EXPECT_LE(room.worst_excess(), 64u * 1024)
                << "granted " << room.granted() << ", grown " << room.grown_peak();
            if (g_heap_peak_seen) {
                // Nor between asks (a payload parsed and dropped), and not
                // asking for wildly more than it took at its peak.
                EXPECT_LE(heap_peak::grown(), room.granted() + 64u * 1024);
                EXPECT_LE(room.granted(), 4 * heap_peak::grown() + (1u << 20)) << "peak " << heap_peak::grown();
            }
            // In steps: a few dozen asks, not one a value.
            EXPECT_LT(room.asks(), 200);
            // The caller's message holds what it held: no list of a map's
            // entries made in it.
            EXPECT_EQ(space, message->SpaceUsedLong());
        }
    }
}

TEST(json_printer_room, a_room_that_says_no_part_way_stops_the_print_and_leaves_the_text_untouched)
{
    for (const auto& [name, make] : shapes()) {
        SCOPED_TRACE(name);
        const std::unique_ptr<gp::Message> message = make();
        std::string unbounded;
        watching_room open;
        ASSERT_TRUE(pb::print_json(*message, {true, true}, unbounded, &open).ok());
        for (const std::size_t limit : {std::size_t{0}, open.asked() / 2, open.asked() - 1}) {
            SCOPED_TRACE(limit);
            std::string text = "before";
            watching_room tight(limit);
            const auto printed = pb::print_json(*message, {true, true}, text, &tight);
            tight.check();
            ASSERT_EQ(outcome::no_room, printed.result);
            EXPECT_EQ("before", text);
            EXPECT_EQ("", printed.refusal);
            // What it held when it stopped was granted.
            EXPECT_LE(printed.peak_bytes, limit);
            EXPECT_LE(tight.worst_excess(), 64u * 1024);
        }
        // A room of exactly what it asked for is enough.
        std::string text;
        watching_room enough(open.asked());
        ASSERT_TRUE(pb::print_json(*message, {true, true}, text, &enough).ok());
        EXPECT_EQ(unbounded, text);
    }
}

TEST(json_printer_room, a_refusal_after_much_text_leaves_the_text_untouched_and_names_its_datum)
{
    // Past 5,000 empty sub-messages, a string that is not UTF-8: refused
    // where the printer comes to it, with what it held by then. (The types'
    // descriptors are built first, as a process under a limit builds them,
    // not by the print.)
    pb::prepare_generated_types();
    auto many = empty_integrations(5000);
    many->mutable_integrations(4999)->set_name(std::string(100000, 'n') + "\xff");
    for (const bool echoed : {false, true}) {
        SCOPED_TRACE(echoed ? "in an Any" : "the caller's message");
        std::unique_ptr<gp::Message> message = echoed ? packed(*many) : std::unique_ptr<gp::Message>(new auto(*many));
        std::string text = "before";
        watching_room room;
        const auto printed = pb::print_json(*message, {true, false}, text, &room);
        // (The binary parser refuses a proto3 string that is not UTF-8.)
        ASSERT_EQ(outcome::refused, printed.result);
        EXPECT_EQ("before", text);
        EXPECT_LT(printed.refusal.size(), 200u) << printed.refusal;
        EXPECT_GT(printed.peak_bytes, 1000000u);
        EXPECT_LE(room.worst_excess(), 64u * 1024);
    }
}

}  // namespace
