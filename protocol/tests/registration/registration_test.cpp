// This program includes no generated header and names no generated type: it
// links the `protocol` target alone, as a program that only receives type
// names from its peers would. Every schema's types must still be found by
// name, and the JSON parser must resolve an Any's "@type" through them.
//
// Its `main` runs the start-up check first, as every program does.
#include "vyro/protocol/registration.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

namespace {

namespace gp = google::protobuf;
using vyro::protocol::schema_enum_names;
using vyro::protocol::schema_file_names;
using vyro::protocol::schema_message_names;

// Every message and enum type declared in `file`, nested ones included, a
// message before the types nested in it.
void declared_types(const gp::FileDescriptor* file, std::vector<std::string>& messages, std::vector<std::string>& enums)
{
    struct walker {
        std::vector<std::string>& messages;
        std::vector<std::string>& enums;
        void walk(const gp::Descriptor* type)
        {
            messages.push_back(type->full_name());
            for (int i = 0; i < type->nested_type_count(); ++i)
                walk(type->nested_type(i));
            for (int i = 0; i < type->enum_type_count(); ++i)
                enums.push_back(type->enum_type(i)->full_name());
        }
    } w{messages, enums};
    for (int i = 0; i < file->message_type_count(); ++i)
        w.walk(file->message_type(i));
    for (int i = 0; i < file->enum_type_count(); ++i)
        enums.push_back(file->enum_type(i)->full_name());
}

TEST(protocol_registration, the_tables_name_exactly_the_declared_types)
{
    std::vector<std::string> messages, enums;
    for (const std::string& name : schema_file_names()) {
        SCOPED_TRACE(name);
        const gp::FileDescriptor* file = gp::DescriptorPool::generated_pool()->FindFileByName(name);
        ASSERT_NE(file, nullptr);
        // Imports come first in the table.
        for (int i = 0; i < file->dependency_count(); ++i) {
            const std::string& import = file->dependency(i)->name();
            if (import.rfind("vyro/", 0) != 0)
                continue;
            auto position = std::find(schema_file_names().begin(), schema_file_names().end(), import);
            EXPECT_LT(position, std::find(schema_file_names().begin(), schema_file_names().end(), name)) << import;
        }
        declared_types(file, messages, enums);
    }
    EXPECT_EQ(messages, schema_message_names());
    // Enums are listed by file, not interleaved with the messages.
    std::vector<std::string> listed_enums = schema_enum_names();
    std::sort(enums.begin(), enums.end());
    std::sort(listed_enums.begin(), listed_enums.end());
    EXPECT_EQ(enums, listed_enums);
}

TEST(protocol_registration, nothing_is_missing_at_the_start_of_main)
{
    EXPECT_EQ(vyro::protocol::unregistered_schema_types(), std::vector<std::string>{});
    EXPECT_NO_THROW(vyro::protocol::check_schema_registration());
}

std::string demangled(const std::type_info& type)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 ? name.get() : type.name();
}

// The generated class of a type: the package as namespaces, the message path
// joined by underscores, and "_DoNotUse" for a map entry.
std::string generated_class_name(const gp::Descriptor* type)
{
    std::string name = type->file()->package();
    for (std::size_t at = name.find('.'); at != std::string::npos; at = name.find('.', at))
        name.replace(at, 1, "::");
    std::string path = type->full_name().substr(type->file()->package().size() + 1);
    std::replace(path.begin(), path.end(), '.', '_');
    name += "::" + path;
    if (type->options().map_entry())
        name += "_DoNotUse";
    return name;
}

TEST(protocol_registration, every_message_is_made_by_name_as_its_generated_class)
{
    for (const std::string& full_name : schema_message_names()) {
        SCOPED_TRACE(full_name);
        const gp::Descriptor* type = gp::DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
        ASSERT_NE(type, nullptr);
        const gp::Message* prototype = gp::MessageFactory::generated_factory()->GetPrototype(type);
        ASSERT_NE(prototype, nullptr);
        std::unique_ptr<gp::Message> made(prototype->New());
        EXPECT_EQ(made->GetDescriptor(), type);
        // A map entry writes its key and value even when empty.
        if (!type->options().map_entry()) {
            EXPECT_EQ(made->ByteSizeLong(), 0u);
        }
        const gp::Message& object = *made;
        EXPECT_EQ(demangled(typeid(object)), generated_class_name(type));
    }
    for (const std::string& full_name : schema_enum_names())
        EXPECT_NE(gp::DescriptorPool::generated_pool()->FindEnumTypeByName(full_name), nullptr) << full_name;
}

// A pool built from the generated descriptors, leaving out the files that
// `left_out` names.
std::unique_ptr<gp::DescriptorPool> pool_without(const std::set<std::string>& left_out)
{
    auto pool = std::make_unique<gp::DescriptorPool>();
    std::vector<std::string> files{"google/protobuf/any.proto"};
    files.insert(files.end(), schema_file_names().begin(), schema_file_names().end());
    for (const std::string& name : files) {
        if (left_out.count(name) != 0)
            continue;
        gp::FileDescriptorProto proto;
        gp::DescriptorPool::generated_pool()->FindFileByName(name)->CopyTo(&proto);
        EXPECT_NE(pool->BuildFile(proto), nullptr) << name;
    }
    return pool;
}

TEST(protocol_registration, a_file_left_out_is_reported_with_every_type_it_declares)
{
    auto pool = pool_without({"vyro/protocol/integrations.proto"});
    gp::DynamicMessageFactory factory(pool.get());

    std::vector<std::string> expected{"vyro/protocol/integrations.proto"};
    for (const std::string& name : schema_message_names())
        if (name.rfind("vyro.protocol.integrations.", 0) == 0)
            expected.push_back(name);
    for (const std::string& name : schema_enum_names())
        if (name.rfind("vyro.protocol.integrations.", 0) == 0)
            expected.push_back(name);
    ASSERT_EQ(expected.size(), 1u + 50u + 4u);
    EXPECT_EQ(vyro::protocol::unregistered_schema_types(*pool, factory), expected);

    try {
        vyro::protocol::check_schema_registration(*pool, factory);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("schema types not found by name: vyro/protocol/integrations.proto, "
                             "vyro.protocol.integrations.IntegrationManagerSettings, ",
                             0),
                  0u)
            << text;
        EXPECT_NE(text.find(", vyro.protocol.integrations.LegacyWheel.LEDS, "), std::string::npos) << text;
        const std::string last = ", vyro.protocol.integrations.OBS.States";
        ASSERT_GT(text.size(), last.size());
        EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
    }

    // With everything in the pool, the same check passes.
    auto whole = pool_without({});
    gp::DynamicMessageFactory whole_factory(whole.get());
    EXPECT_NO_THROW(vyro::protocol::check_schema_registration(*whole, whole_factory));
}

// The generated factory makes no message for a descriptor of another pool:
// a type found by name but without a prototype is reported too.
TEST(protocol_registration, a_type_without_a_prototype_is_missing)
{
    auto pool = pool_without({});
    auto missing = vyro::protocol::unregistered_schema_types(*pool, *gp::MessageFactory::generated_factory());
    EXPECT_EQ(missing, schema_message_names());
}

TEST(protocol_registration, a_payload_named_only_by_its_type_url_round_trips_through_json)
{
    const gp::Descriptor* envelope =
        gp::DescriptorPool::generated_pool()->FindMessageTypeByName("vyro.protocol.Message");
    ASSERT_NE(envelope, nullptr);
    std::unique_ptr<gp::Message> message(gp::MessageFactory::generated_factory()->GetPrototype(envelope)->New());

    const std::string texts[] = {
        R"({"path":"/remote_router_hello","payload":{"@type":)"
        R"("type.googleapis.com/vyro.protocol.api.remote_router_connection","uid":"r1","serviceId":"s1"}})",
        R"({"path":"/api/v1/integration/activate","payload":{"@type":)"
        R"("type.googleapis.com/vyro.protocol.integrations.InstanceInfo","integrationGuid":"g","instanceGuid":"i",)"
        R"("sdkType":"LIGHTING"}})",
        R"({"path":"/a","payload":{"@type":"type.googleapis.com/vyro.protocol.applications.Event",)"
        R"("type":"SCAN_START"}})",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(gp::util::JsonStringToMessage(text, message.get()).ok());
        std::string printed;
        ASSERT_TRUE(gp::util::MessageToJsonString(*message, &printed).ok());
        EXPECT_EQ(printed, text);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        vyro::protocol::check_schema_registration();
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
