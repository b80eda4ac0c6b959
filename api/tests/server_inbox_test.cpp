// What a message waiting in its connection's inbox is charged: its frame
// and the object that carries it, so that a flood of empty frames (6 bytes
// on the wire, some 200 in memory each) is counted, not held for nothing.
//
// The connection is one the server never starts and its messages come on
// the test's thread, which stands in for the I/O thread while the server
// does not run: no turn takes them, so they stay in the inbox, charged.
// They arrive as a read brings them, through the connection's admission,
// whose charge for each the inbox takes over.
#include "vyro/api/server.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api_test_support.hpp"
#include "server_impl.hpp"

namespace vyro::api {
namespace {

class inbox_test : public testing::unbound_server_fixture {
protected:
    std::string router_name() const override { return "inbox"; }
    server_parameters parameters() override
    {
        server_parameters p;
        p.max_bytes_per_user = m_share;
        return p;
    }

    // A user's share, of which a few of the messages below are past.
    std::size_t m_share = server_parameters().max_bytes_per_user;
};

TEST_F(inbox_test, messages_waiting_for_their_turn_are_charged_their_frame_and_their_object)
{
    using message_type = detail::server_config::message_type;
    struct inbox_case {
        const char* name;
        std::size_t payload;
    };
    const inbox_case cases[] = {{"empty frames", 0}, {"frames of 1000 bytes", 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connection = impl().open_detached_connection();
        // A read's first messages are handled at once; the rest wait.
        constexpr std::size_t handled_at_once = 8;
        constexpr std::size_t waiting = 2000;
        for (std::size_t i = 0; i < handled_at_once; ++i)
            ASSERT_TRUE(impl().arrive_on_detached(
                connection, std::make_shared<message_type>(nullptr, websocketpp::frame::opcode::binary, 0)));
        const std::size_t before = impl().held_bytes();
        for (std::size_t i = 0; i < waiting; ++i) {
            auto frame = std::make_shared<message_type>(nullptr, websocketpp::frame::opcode::binary, 0);
            frame->get_raw_payload().assign(c.payload, 'p');
            ASSERT_TRUE(impl().arrive_on_detached(connection, frame));
        }
        const std::size_t per_message = (impl().held_bytes() - before) / waiting;
        EXPECT_GE(per_message, c.payload + sizeof(message_type))
            << "each waiting message is charged " << per_message << " bytes";
        // Not so much that a read's worth of them passes for far more than
        // it holds.
        EXPECT_LE(per_message, c.payload + 16 + 1024);
    }
}

class inbox_past_share_test : public inbox_test {
protected:
    inbox_past_share_test() { m_share = 256 * 1024; }
};

TEST_F(inbox_past_share_test, a_message_past_the_share_keeps_its_users_one_place_past_it_while_it_waits)
{
    using message_type = detail::server_config::message_type;
    auto connection = impl().open_detached_connection();
    const auto account = impl().shares().account(detail::unknown_owner);
    const auto message = [](std::size_t bytes) {
        auto frame = std::make_shared<message_type>(nullptr, websocketpp::frame::opcode::binary, 0);
        frame->get_raw_payload().assign(bytes, 'p');
        return frame;
    };
    // The turn's first messages are handled at once; the next two wait,
    // the second grown past its user's share.
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(impl().arrive_on_detached(connection, message(0)));
    const std::size_t large = m_share * 3 / 4;
    ASSERT_TRUE(impl().arrive_on_detached(connection, message(large)));
    ASSERT_TRUE(impl().arrive_on_detached(connection, message(large)));
    EXPECT_GE(account->bytes(), 2 * large);
    // Still its user's one message past the share while it waits: another
    // taking the place would take the user past its share twice over.
    const bool place_free = account->take_overdraft();
    if (place_free)
        account->release_overdraft();
    EXPECT_FALSE(place_free) << "a waiting message past the share let go of its place";
}

}  // namespace
}  // namespace vyro::api
