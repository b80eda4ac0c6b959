// What a binary form will cost to parse, told before it is parsed: never
// less than the heap the parse (and the first write, which copies a map)
// takes, nor wildly more, for messages of every shape; bytes that are no
// wire form are counted as far as they read.
#include "vyro/util/protobuf_wire_cost.hpp"

#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include "vyro/protocol/integrations.pb.h"
#include "vyro/protocol/message.pb.h"

#if defined(__SANITIZE_ADDRESS__)
#define VYRO_WIRE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VYRO_WIRE_TEST_SANITIZED 1
#endif
#endif
#if defined(VYRO_WIRE_TEST_SANITIZED)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

namespace gp = google::protobuf;
namespace integrations = vyro::protocol::integrations;

std::size_t heap_in_use()
{
#if defined(VYRO_WIRE_TEST_SANITIZED)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

constexpr int many = 100000;

TEST(wire_cost, a_parse_never_takes_more_than_told_nor_far_less_for_messages_of_every_shape)
{
    std::vector<std::pair<const char*, std::unique_ptr<gp::Message>>> shapes;
    {
        auto m = std::make_unique<integrations::Integrations>();
        for (int i = 0; i < many; ++i)
            m->add_integrations();
        shapes.emplace_back("empty sub-messages", std::move(m));
    }
    {
        auto m = std::make_unique<integrations::Integrations>();
        for (int i = 0; i < many / 10; ++i) {
            auto* integration = m->add_integrations();
            integration->set_name("n" + std::to_string(i));
            integration->add_supported_application_ids(std::string(40, 'a'));
            (*integration->mutable_individual_application_preferences())[std::to_string(i)];
        }
        shapes.emplace_back("filled sub-messages with a map", std::move(m));
    }
    {
        auto m = std::make_unique<integrations::IntegrationInstances>();
        for (int i = 0; i < many * 10; ++i)
            m->add_active_sdks(integrations::Integration_IntegrationType_LIGHTING);
        shapes.emplace_back("packed enums", std::move(m));
    }
    {
        auto m = std::make_unique<integrations::IntegrationIDs>();
        for (int i = 0; i < many; ++i)
            m->add_guids(i % 2 ? "" : std::string(100, 'g'));
        shapes.emplace_back("strings", std::move(m));
    }
    {
        auto m = std::make_unique<integrations::Install>();
        for (int i = 0; i < many; ++i)
            (*m->mutable_custom_tags())[std::to_string(i)] = "";
        shapes.emplace_back("map of strings", std::move(m));
    }
    {
        auto m = std::make_unique<integrations::IntegrationStates>();
        for (int i = 0; i < many; ++i)
            (*m->mutable_integrations())[std::to_string(i)].set_installed(true);
        shapes.emplace_back("map of messages", std::move(m));
    }
    {
        auto m = std::make_unique<vyro::protocol::Message>();
        m->set_path(std::string(1 << 20, 'p'));
        m->mutable_payload()->set_value(std::string(1 << 20, 'v'));
        shapes.emplace_back("long strings", std::move(m));
    }
    for (const auto& [name, message] : shapes) {
        SCOPED_TRACE(name);
        const std::string wire = message->SerializeAsString();
        const std::size_t told = vyro::util::protobuf::parsed_cost(*message, wire);
        std::unique_ptr<gp::Message> parsed(message->New());
        const std::size_t before = heap_in_use();
        ASSERT_TRUE(parsed->ParseFromString(wire));
        // Written once, as the API packs a payload: a map is copied then.
        const std::string again = parsed->SerializeAsString();
        const std::size_t grown = heap_in_use() - before - again.capacity();
        EXPECT_GE(told + 64 * 1024, grown) << "told " << told;
        EXPECT_LE(told, 4 * grown + (1u << 20)) << "grown " << grown;
    }
}

// What the parse keeps as unknown fields: a group (the parse reads what
// follows it, which was not counted), a known field in a wire type not its
// own (counted as nothing), a field whose tag's fifth byte holds bits past
// 32 (the parse drops them; counting stopped there).
TEST(wire_cost, unknown_fields_groups_and_fields_in_another_wire_type_are_counted_as_the_parse_keeps_them)
{
    const auto times = [](const std::string& part, int count) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += part;
        return text;
    };
    const std::string empty_message("\x0a\x00", 2);
    const std::string varint_of_field_1("\x08\x00", 2);
    const std::vector<std::pair<const char*, std::string>> shapes = {
        {"sub-messages after an unknown group", std::string("\x0b\x0c", 2) + times(empty_message, many)},
        {"sub-messages after groups in groups",
         std::string("\x1b\x23\x2b\x2c\x24\x1c", 6) + times(empty_message, many)},
        {"a group of unknown fields", "\x0b" + times(varint_of_field_1, many) + "\x0c"},
        {"a message field given as numbers", times(varint_of_field_1, many)},
        {"a message field given as fixed numbers", times(std::string("\x0d\x00\x00\x00\x00", 5), many)},
        // Read as the parse reads a tag: its bits past 32 dropped.
        {"sub-messages after a tag of five bytes",
         std::string("\xf0\xef\xef\xec\x10\x00", 6) + times(empty_message, many)},
    };
    for (const auto& [name, wire] : shapes) {
        SCOPED_TRACE(name);
        const std::size_t told =
            vyro::util::protobuf::parsed_cost(integrations::Integrations::default_instance(), wire);
        integrations::Integrations parsed;
        const std::size_t before = heap_in_use();
        ASSERT_TRUE(parsed.ParseFromString(wire));
        const std::size_t grown = heap_in_use() - before;
        EXPECT_GE(told + 64 * 1024, grown) << "told " << told;
        EXPECT_LE(told, 4 * grown + (1u << 20)) << "grown " << grown;
    }
}

TEST(wire_cost, bytes_that_are_no_wire_form_are_counted_as_far_as_they_read)
{
    integrations::Integrations prototype;
    const std::vector<std::string> texts = {
        "",
        std::string("\x0a", 1),                                           // a tag, no length
        std::string("\x0a\xff\xff\xff\xff\x0f", 6),                       // a length past the end
        std::string("\x0a\x02\x0a", 3),                                   // a sub-message cut short
        std::string("\x00\x01", 2),                                       // field 0
        std::string("\x0b\x0a\x00", 3),                                   // a group without its end
        std::string("\x0b\x14", 2),                                       // a group ended by another's tag
        std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11),  // a tag past 64 bits
        std::string("\xff\xff\xff\xff\x8f\x01", 6),                       // a tag of six bytes
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text.substr(0, 16)));
        EXPECT_LT(vyro::util::protobuf::parsed_cost(prototype, text), std::size_t{1} << 20);
    }
    // Nesting past 100 levels is counted to there, not followed.
    gp::Value deep;
    gp::Value* at = &deep;
    for (int i = 0; i < 1000; ++i)
        at = at->mutable_list_value()->add_values();
    const std::string wire = deep.SerializeAsString();
    EXPECT_LT(vyro::util::protobuf::parsed_cost(gp::Value::default_instance(), wire), std::size_t{100} * 1024);
}

}  // namespace
