// The remote-router connection list (vyro/protocol/api.proto).
#include "vyro/protocol/api.pb.h"

#include <google/protobuf/any.pb.h>
#include <gtest/gtest.h>

#include "schema_test_support.hpp"

namespace {

using namespace vyro::protocol::testing;

// Shared by the wire and JSON tests, so both forms are checked from the same values.
constexpr const char* r1_text = R"(connected: true uid: "r1" service_id: "s1")";

TEST(api_schema, wire_forms)
{
    // In the list of one, 0A is the key of field 1 with a length, and the second 0A is that
    // length: 2 bytes for the bool and 4 for each text make 10.
    const wire_case cases[] = {
        {"connected router", "vyro.protocol.api.remote_router_connection", r1_text, "08 01 12 02 'r1' 1A 02 's1'"},
        {"list of one", "vyro.protocol.api.remote_router_connections",
         "connections { connected: true uid: \"r1\" service_id: \"s1\" }", "0A 0A 08 01 12 02 'r1' 1A 02 's1'"},
        {"disconnected, no texts", "vyro.protocol.api.remote_router_connection", "", ""},
        {"empty list", "vyro.protocol.api.remote_router_connections", "", ""},
    };
    for (const auto& c : cases)
        check_wire_case(c);
}

TEST(api_schema, json_forms)
{
    // An empty list disappears from the JSON unless defaults are asked for; then it prints as [].
    const json_case cases[] = {
        {"connected router", "vyro.protocol.api.remote_router_connection", r1_text, false, false,
         R"({"connected":true,"uid":"r1","serviceId":"s1"})"},
        {"list of one", "vyro.protocol.api.remote_router_connections",
         "connections { connected: true uid: \"r1\" service_id: \"s1\" }", false, false,
         R"({"connections":[{"connected":true,"uid":"r1","serviceId":"s1"}]})"},
        {"empty list", "vyro.protocol.api.remote_router_connections", "", false, false, "{}"},
        {"empty list with defaults", "vyro.protocol.api.remote_router_connections", "", true, false,
         R"({"connections":[]})"},
    };
    for (const auto& c : cases)
        check_json_case(c);
}

TEST(api_schema, empty_list_packs_as_its_type_with_an_empty_value)
{
    google::protobuf::Any any;
    // An empty list has no wire bytes, so only the type URL tells the receiver what was packed.
    any.PackFrom(vyro::protocol::api::remote_router_connections());
    EXPECT_EQ(any.type_url(), "type.googleapis.com/vyro.protocol.api.remote_router_connections");
    EXPECT_TRUE(any.value().empty());
}

TEST(api_schema, invalid_utf8_uid_fails_the_parse)
{
    vyro::protocol::api::remote_router_connection connection;
    // C3 opens a two-byte UTF-8 character whose second byte must lie between 80 and BF. 28 does
    // not, so the whole parse fails; A9 does, and the text is kept byte for byte.
    EXPECT_FALSE(connection.ParseFromString(unhex("12 02 C3 28")));
    EXPECT_TRUE(connection.ParseFromString(unhex("12 02 C3 A9")));
    EXPECT_EQ(connection.uid(), "\xC3\xA9");
}

}  // namespace
