// This program includes no generated header and names no generated type: it
// links the `protocol` target alone, as a program that only receives type
// names from its peers would. Every schema's types must still be found by
// name, and the JSON parser must resolve an Any's "@type" through them.
#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

namespace {

namespace gp = google::protobuf;

TEST(protocol_registration, every_schema_file_is_in_the_generated_pool) {
    const char* const files[] = {
        "vyro/protocol/message.proto",   "vyro/protocol/api.proto",     "vyro/protocol/settings.proto",
        "vyro/protocol/crash_reporting.proto", "vyro/protocol/util.proto", "vyro/protocol/updates.proto",
        "vyro/protocol/installer.proto", "vyro/protocol/manifest.proto",
    };
    for (const char* file : files) {
        SCOPED_TRACE(file);
        const gp::FileDescriptor* descriptor = gp::DescriptorPool::generated_pool()->FindFileByName(file);
        ASSERT_NE(descriptor, nullptr);
        // Every message type of the file, nested ones included, has a
        // prototype in the generated factory.
        std::vector<const gp::Descriptor*> pending;
        for (int i = 0; i < descriptor->message_type_count(); ++i)
            pending.push_back(descriptor->message_type(i));
        while (!pending.empty()) {
            const gp::Descriptor* type = pending.back();
            pending.pop_back();
            EXPECT_NE(gp::MessageFactory::generated_factory()->GetPrototype(type), nullptr) << type->full_name();
            for (int i = 0; i < type->nested_type_count(); ++i)
                pending.push_back(type->nested_type(i));
        }
    }
}

TEST(protocol_registration, a_payload_named_only_by_its_type_url_round_trips_through_json) {
    const gp::Descriptor* envelope = gp::DescriptorPool::generated_pool()->FindMessageTypeByName("vyro.protocol.Message");
    ASSERT_NE(envelope, nullptr);
    std::unique_ptr<gp::Message> message(gp::MessageFactory::generated_factory()->GetPrototype(envelope)->New());

    const std::string text =
        R"({"path":"/remote_router_hello","payload":{"@type":"type.googleapis.com/vyro.protocol.api.remote_router_connection","uid":"r1","serviceId":"s1"}})";
    ASSERT_TRUE(gp::util::JsonStringToMessage(text, message.get()).ok());
    std::string printed;
    ASSERT_TRUE(gp::util::MessageToJsonString(*message, &printed).ok());
    EXPECT_EQ(printed, text);
}

}  // namespace
