// The JSON printer with a room, when memory runs out at each of its
// allocations in turn, and when the room says no, or fails, at each of its
// asks in turn: every attempt ends in std::bad_alloc or no_room with the
// caller's text untouched, never in a terminate, and the message prints
// whole afterwards as it prints without a room. On the room's own paths: a
// message of the caller's holding a map (written from a copy), an Any's
// payload, a FieldMask's conversion, a text that grows.
#include "vyro/util/protobuf_json_printer.hpp"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/field_mask.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "allocations/failing_allocations.hpp"
#include "vyro/protocol/integrations.pb.h"
#include "watching_room.hpp"

namespace {

namespace gp = google::protobuf;
namespace pb = vyro::util::protobuf;
namespace integrations = vyro::protocol::integrations;
using outcome = pb::json_print_result::outcome;
using vyro::testing::failing_allocations;
using vyro::testing::sweep_allocation_failures;
using vyro::util::testing::watching_room;

// Small: each allocation of each is made to fail in turn.
std::vector<std::unique_ptr<gp::Message>> small_messages()
{
    std::vector<std::unique_ptr<gp::Message>> all;
    auto install = std::make_unique<integrations::Install>();
    install->set_guid("g");
    (*install->mutable_custom_tags())["a tag long enough for a block of its own"] = "and a value as long as that";
    (*install->mutable_custom_tags())["b"] = "c";
    auto states = std::make_unique<integrations::IntegrationStates>();
    (*states->mutable_integrations())["x"].set_installed(true);
    auto echoed = std::make_unique<gp::Any>();
    echoed->PackFrom(*states);
    auto mask = std::make_unique<gp::FieldMask>();
    mask->add_paths("a_path_long_enough_for_a_block_of_its_own.and_more");
    mask->add_paths("b_c");
    auto object = std::make_unique<gp::Struct>();
    (*object->mutable_fields())["k"].mutable_list_value()->add_values()->set_string_value(std::string(40, 's'));
    auto many = std::make_unique<integrations::Integrations>();
    many->add_integrations()->set_name("n");
    many->add_integrations();
    all.push_back(std::move(install));
    all.push_back(std::move(echoed));
    all.push_back(std::move(mask));
    all.push_back(std::move(object));
    all.push_back(std::move(many));
    return all;
}

TEST(printer_room_allocation_failures, each_failure_is_a_bad_alloc_with_the_text_untouched)
{
    std::size_t points = 0;
    for (const auto& message : small_messages())
        for (const auto then : {failing_allocations::then_t::succeed, failing_allocations::then_t::fail}) {
            SCOPED_TRACE(message->GetTypeName() +
                         (then == failing_allocations::then_t::fail ? ", every later one failing" : ""));
            std::string expected;
            ASSERT_EQ("", pb::print_json(*message, {true, true}, expected));
            std::string text = "before";
            pb::json_print_result printed;
            watching_room room;
            points += sweep_allocation_failures(
                [&] {
                    printed = pb::print_json(*message, {true, true}, text, &room);
                },
                [&](std::size_t) { ASSERT_EQ("before", text); }, then);
            EXPECT_EQ(outcome::written, printed.result) << printed.refusal;
            EXPECT_EQ(expected, text) << "the message printed otherwise after the failures";
        }
    EXPECT_GT(points, 100u);
}

// Says no, or throws std::bad_alloc, at its ask numbered `fail_at`.
class failing_room final : public vyro::util::memory_room {
public:
    failing_room(int fail_at, bool throws) : m_fail_at(fail_at), m_throws(throws) {}
    bool grow_to(std::size_t) override
    {
        if (m_asks++ != m_fail_at)
            return true;
        m_failed = true;
        if (m_throws)
            throw std::bad_alloc();
        return false;
    }
    bool failed() const { return m_failed; }

private:
    const int m_fail_at;
    const bool m_throws;
    int m_asks = 0;
    bool m_failed = false;
};

TEST(printer_room_allocation_failures, a_room_that_fails_at_each_ask_in_turn_leaves_the_text_untouched)
{
    // Large enough for asks on each path: a text of some MB, a map of the
    // caller's copied, payloads unpacked.
    integrations::Integrations many;
    for (int i = 0; i < 3000; ++i)
        many.add_integrations();
    gp::Any echoed;
    echoed.PackFrom(many);
    integrations::Install install;
    for (int i = 0; i < 20000; ++i)
        (*install.mutable_custom_tags())["tag" + std::to_string(i)] = "value";
    gp::Struct object;
    (*object.mutable_fields())["nested"].mutable_struct_value();
    (*object.mutable_fields())["escaped"].set_string_value(std::string(1 << 20, '<'));
    for (const gp::Message* message : std::initializer_list<const gp::Message*>{&echoed, &install, &object})
        for (const bool throws : {false, true}) {
            SCOPED_TRACE(message->GetTypeName() + (throws ? ", the room throwing" : ""));
            std::string expected;
            ASSERT_EQ("", pb::print_json(*message, {true, false}, expected));
            int asks = 0;
            for (;; ++asks) {
                failing_room room(asks, throws);
                std::string text = "before";
                bool threw = false;
                pb::json_print_result printed;
                try {
                    printed = pb::print_json(*message, {true, false}, text, &room);
                } catch (const std::bad_alloc&) {
                    threw = true;
                }
                if (!room.failed()) {
                    EXPECT_FALSE(threw);
                    EXPECT_EQ(outcome::written, printed.result);
                    EXPECT_EQ(expected, text);
                    break;
                }
                SCOPED_TRACE("ask " + std::to_string(asks) + " failed");
                EXPECT_EQ(throws, threw);
                if (!throws)
                    EXPECT_EQ(outcome::no_room, printed.result);
                ASSERT_EQ("before", text);
            }
            EXPECT_GE(asks, 2);
        }
}

}  // namespace
