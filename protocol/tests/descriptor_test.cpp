// The compiled schemas against a golden description written from the
// schemas' field tables: file names, packages, imports, message and enum
// order, field names, numbers, types, labels, oneofs and JSON names, enum
// values and their order, and the absence of options, services, extensions
// and explicit JSON names.
//
// The description is rendered from the descriptors that the program carries
// (what the generated code registers), so a schema edit that changes any of
// these facts shows up as a difference from tests/data/schemas.golden.txt.
#include <fstream>
#include <sstream>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "schema_test_support.hpp"
#include "vyro/protocol/registration.hpp"
#include "vyro/testing/files.hpp"

namespace {

using vyro::testing::read_file;

namespace gp = google::protobuf;

std::string indent(int depth) { return std::string(static_cast<std::size_t>(depth) * 2, ' '); }

// Options are only noted by their presence: none of our schemas declares one.
template <typename Options>
void render_options(std::ostringstream& out, const Options& options, int depth)
{
    if (options.ByteSizeLong() != 0)
        out << indent(depth) << "options " << options.ShortDebugString() << "\n";
}

std::string type_of(const gp::FieldDescriptor* field)
{
    if (field->is_map()) {
        const gp::Descriptor* entry = field->message_type();
        return "map<" + type_of(entry->field(0)) + ", " + type_of(entry->field(1)) + ">";
    }
    switch (field->type()) {
    case gp::FieldDescriptor::TYPE_MESSAGE:
        return "message " + field->message_type()->full_name();
    case gp::FieldDescriptor::TYPE_ENUM:
        return "enum " + field->enum_type()->full_name();
    default:
        return field->type_name();
    }
}

void render_enum(std::ostringstream& out, const gp::EnumDescriptor* type, int depth)
{
    out << indent(depth) << "enum " << type->name() << "\n";
    render_options(out, type->options(), depth + 1);
    for (int i = 0; i < type->value_count(); ++i) {
        out << indent(depth + 1) << type->value(i)->name() << " = " << type->value(i)->number() << "\n";
        render_options(out, type->value(i)->options(), depth + 2);
    }
}

void render_message(std::ostringstream& out, const gp::Descriptor* type, int depth)
{
    out << indent(depth) << "message " << type->name();
    if (type->options().map_entry())
        out << " (map entry)";
    out << "\n";
    if (!type->options().map_entry())
        render_options(out, type->options(), depth + 1);
    for (int i = 0; i < type->field_count(); ++i) {
        const gp::FieldDescriptor* field = type->field(i);
        out << indent(depth + 1) << "field " << field->name() << " = " << field->number() << " " << type_of(field)
            << " ";
        if (field->real_containing_oneof() != nullptr)
            out << "oneof " << field->real_containing_oneof()->name();
        else if (field->is_repeated())
            out << (field->is_packed() ? "repeated packed" : "repeated");
        else
            out << "singular";
        out << " json \"" << field->json_name() << "\"";
        if (field->has_json_name())
            out << " (explicit)";
        if (field->has_presence() && field->real_containing_oneof() == nullptr &&
            field->cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE)
            out << " (optional)";
        out << "\n";
        render_options(out, field->options(), depth + 2);
    }
    for (int i = 0; i < type->nested_type_count(); ++i)
        render_message(out, type->nested_type(i), depth + 1);
    for (int i = 0; i < type->enum_type_count(); ++i)
        render_enum(out, type->enum_type(i), depth + 1);
    for (int i = 0; i < type->extension_range_count(); ++i)
        out << indent(depth + 1) << "extension range\n";
    for (int i = 0; i < type->reserved_range_count(); ++i)
        out << indent(depth + 1) << "reserved " << type->reserved_range(i)->start << "\n";
    for (int i = 0; i < type->reserved_name_count(); ++i)
        out << indent(depth + 1) << "reserved \"" << type->reserved_name(i) << "\"\n";
}

std::string render_file(const gp::FileDescriptor* file)
{
    std::ostringstream out;
    out << "file " << file->name() << "\n";
    out << "  syntax " << gp::FileDescriptor::SyntaxName(file->syntax()) << "\n";
    out << "  package " << file->package() << "\n";
    for (int i = 0; i < file->dependency_count(); ++i)
        out << "  import " << file->dependency(i)->name() << "\n";
    render_options(out, file->options(), 1);
    for (int i = 0; i < file->message_type_count(); ++i)
        render_message(out, file->message_type(i), 1);
    for (int i = 0; i < file->enum_type_count(); ++i)
        render_enum(out, file->enum_type(i), 1);
    if (file->service_count() != 0)
        out << "  services " << file->service_count() << "\n";
    if (file->extension_count() != 0)
        out << "  extensions " << file->extension_count() << "\n";
    return out.str();
}

// The golden file, without its comment lines (those starting with "#") and
// blank lines.
std::string golden()
{
    std::istringstream in(read_file(std::string(VYRO_TEST_DATA_DIR) + "/schemas.golden.txt"));
    std::string line, text;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        text += line + "\n";
    }
    return text;
}

TEST(schema_descriptors, match_the_golden_description)
{
    std::string rendered;
    for (const std::string& name : vyro::protocol::schema_file_names()) {
        const gp::FileDescriptor* file = gp::DescriptorPool::generated_pool()->FindFileByName(name);
        ASSERT_NE(file, nullptr) << name;
        rendered += render_file(file);
    }
    const std::string expected = golden();
    ASSERT_FALSE(expected.empty());

    // Line by line, so that a failure names the first line that differs.
    std::istringstream a(rendered), b(expected);
    std::string line_a, line_b;
    int number = 0;
    while (true) {
        bool more_a = static_cast<bool>(std::getline(a, line_a));
        bool more_b = static_cast<bool>(std::getline(b, line_b));
        ++number;
        if (!more_a && !more_b)
            break;
        ASSERT_EQ(more_a ? line_a : "<end>", more_b ? line_b : "<end>") << "at rendered line " << number;
    }
}

// The descriptors that protoc compiles from the schema files themselves
// agree with those the program carries (a stale generation would not).
TEST(schema_descriptors, protoc_descriptor_set_matches_the_linked_descriptors)
{
    auto result = vyro::protocol::testing::run_protoc({"--descriptor_set_out=/dev/stdout"}, "");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    gp::FileDescriptorSet set;
    ASSERT_TRUE(set.ParseFromString(result.out));
    ASSERT_EQ(static_cast<std::size_t>(set.file_size()), vyro::protocol::schema_file_names().size());
    for (const auto& compiled : set.file()) {
        SCOPED_TRACE(compiled.name());
        const gp::FileDescriptor* linked = gp::DescriptorPool::generated_pool()->FindFileByName(compiled.name());
        ASSERT_NE(linked, nullptr);
        gp::FileDescriptorProto from_linked;
        linked->CopyTo(&from_linked);
        linked->CopyJsonNameTo(&from_linked);
        gp::FileDescriptorProto from_protoc(compiled);
        from_protoc.clear_source_code_info();
        EXPECT_EQ(from_linked.DebugString(), from_protoc.DebugString());
    }
}

}  // namespace
