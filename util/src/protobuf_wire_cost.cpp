#include "vyro/util/protobuf_wire_cost.hpp"

#include <cstdint>
#include <limits>

#include <google/protobuf/descriptor.h>

#include "protobuf_memory_costs.hpp"

namespace vyro::util::protobuf {

namespace {

namespace gp = google::protobuf;
using field_t = gp::FieldDescriptor;

// As the JSON reader counts: protobuf_memory_costs.hpp.
using costs::block_overhead;
using costs::element_slots;
using costs::first_array;
using costs::text_cost;
// An unknown field's entry in its set; a group's set of its own.
constexpr std::size_t unknown_entry = 32;
constexpr std::size_t unknown_set = 64;
// The parse refuses deeper nesting.
constexpr int max_depth = 100;

// Whether the parse reads a field's value from this wire type (a repeated
// number's packed form besides); from another, the value is an unknown
// field.
bool wire_type_fits(const field_t& field, int wire_type)
{
    if (wire_type == 2 && field.is_packable())
        return true;
    switch (field.type()) {
    case field_t::TYPE_DOUBLE:
    case field_t::TYPE_FIXED64:
    case field_t::TYPE_SFIXED64:
        return wire_type == 1;
    case field_t::TYPE_FLOAT:
    case field_t::TYPE_FIXED32:
    case field_t::TYPE_SFIXED32:
        return wire_type == 5;
    case field_t::TYPE_STRING:
    case field_t::TYPE_BYTES:
    case field_t::TYPE_MESSAGE:
        return wire_type == 2;
    case field_t::TYPE_GROUP:
        return wire_type == 3;
    default:
        return wire_type == 0;
    }
}

std::size_t add(std::size_t a, std::size_t b)
{
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

class wire_reader {
public:
    explicit wire_reader(std::string_view bytes) : m_at(bytes.data()), m_end(bytes.data() + bytes.size()) {}

    bool done() const { return m_at == m_end; }
    const char* at() const { return m_at; }
    bool varint(std::uint64_t& value)
    {
        value = 0;
        for (int shift = 0; shift < 64 && m_at != m_end; shift += 7) {
            const auto byte = static_cast<unsigned char>(*m_at++);
            value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0)
                return true;
        }
        return false;
    }
    // A field's tag as the parse reads it: five bytes at most, the bits past
    // 32 dropped; false at a tag of field 0, which ends the parse.
    bool tag(std::uint32_t& value)
    {
        value = 0;
        for (int shift = 0; shift < 35 && m_at != m_end; shift += 7) {
            const auto byte = static_cast<unsigned char>(*m_at++);
            value |= static_cast<std::uint32_t>(static_cast<std::uint64_t>(byte & 0x7f) << shift);
            if ((byte & 0x80) == 0)
                return (value >> 3) != 0;
        }
        return false;
    }
    bool skip(std::size_t count)
    {
        if (static_cast<std::size_t>(m_end - m_at) < count)
            return false;
        m_at += count;
        return true;
    }
    bool bytes(std::string_view& out)
    {
        std::uint64_t length = 0;
        if (!varint(length) || length > static_cast<std::uint64_t>(m_end - m_at))
            return false;
        out = std::string_view(m_at, static_cast<std::size_t>(length));
        m_at += length;
        return true;
    }

private:
    const char* m_at;
    const char* m_end;
};

class cost_counter {
public:
    explicit cost_counter(gp::MessageFactory* factory) : m_factory(factory) {}

    std::size_t message(const gp::Descriptor& type) const
    {
        const gp::Message* prototype = m_factory != nullptr ? m_factory->GetPrototype(&type) : nullptr;
        if (type.map_key() != nullptr || prototype == nullptr)
            return 64 + block_overhead;
        return prototype->SpaceUsedLong() + block_overhead;
    }

    // What the fields in `wire` add to a message of `type` (null: the
    // unknown fields of a group) (`scale`: how many times it is held, once
    // more inside each map).
    std::size_t fields(const gp::Descriptor* type, std::string_view wire, int depth, std::size_t scale)
    {
        std::size_t total = 0;
        wire_reader in(wire);
        while (!in.done()) {
            std::uint32_t tag = 0;
            if (!in.tag(tag))
                return total;
            const int number = static_cast<int>(tag >> 3);
            const int wire_type = static_cast<int>(tag & 7);
            const field_t* field = type != nullptr ? type->FindFieldByNumber(number) : nullptr;
            std::string_view value;
            if (wire_type == 3) {
                // A group, known or not, up to its end tag: the parse reads
                // what follows it too.
                if (depth >= max_depth || !_group(in, number, depth + 1, value))
                    return total;
                total = add(total,
                            field != nullptr && field->type() == field_t::TYPE_GROUP
                                ? add(scale * message(*field->message_type()),
                                      fields(field->message_type(), value, depth + 1, scale))
                                : add(scale * (unknown_entry + unknown_set), fields(nullptr, value, depth + 1, scale)));
                continue;
            }
            if (!_value(in, wire_type, value))
                return total;
            total = add(total, _field(field, wire_type, value, depth, scale));
        }
        return total;
    }

private:
    // Past one value of `wire_type` (not a group); a length-delimited one in
    // `value`.
    static bool _value(wire_reader& in, int wire_type, std::string_view& value)
    {
        std::uint64_t scalar = 0;
        switch (wire_type) {
        case 0:
            return in.varint(scalar);
        case 1:
            return in.skip(8);
        case 5:
            return in.skip(4);
        case 2:
            return in.bytes(value);
        default:
            // An end tag out of place, or no wire type: the parse refuses.
            return false;
        }
    }

    // Past a group's fields and its end tag, the fields in `content`; false
    // when the bytes end first or hold another end tag.
    static bool _group(wire_reader& in, int number, int depth, std::string_view& content)
    {
        const char* const begin = in.at();
        for (;;) {
            const char* const field_begin = in.at();
            std::uint32_t tag = 0;
            if (!in.tag(tag))
                return false;
            const int wire_type = static_cast<int>(tag & 7);
            std::string_view inner;
            if (wire_type == 4) {
                content = std::string_view(begin, static_cast<std::size_t>(field_begin - begin));
                return static_cast<int>(tag >> 3) == number;
            }
            if (wire_type == 3 ? depth >= max_depth || !_group(in, static_cast<int>(tag >> 3), depth + 1, inner)
                               : !_value(in, wire_type, inner))
                return false;
        }
    }

    // What one field's value adds, times `scale`, with what it holds.
    std::size_t _field(const field_t* field, int wire_type, std::string_view value, int depth, std::size_t scale)
    {
        if (field == nullptr || !wire_type_fits(*field, wire_type))
            return scale * (unknown_entry + (wire_type == 2 ? text_cost(value.size()) : 0));
        const bool repeated = field->is_repeated();
        const std::size_t first = repeated ? first_array : 0;
        if (field->cpp_type() == field_t::CPPTYPE_MESSAGE) {
            if (depth >= max_depth || wire_type != 2)
                return 0;
            const std::size_t own = message(*field->message_type()) + (repeated ? element_slots(*field) + first : 0);
            return add(scale * own, fields(field->message_type(), value, depth + 1, scale));
        }
        if (field->cpp_type() == field_t::CPPTYPE_STRING)
            return scale * (text_cost(value.size()) + (repeated ? element_slots(*field) + first : 0));
        if (!repeated)
            return 0;
        const std::size_t slot = element_slots(*field);
        if (wire_type != 2)
            return scale * (slot + first);
        // Packed: as many elements as the bytes hold.
        std::size_t elements = 0;
        if (field->type() == field_t::TYPE_FIXED64 || field->type() == field_t::TYPE_SFIXED64 ||
            field->type() == field_t::TYPE_DOUBLE)
            elements = value.size() / 8;
        else if (field->type() == field_t::TYPE_FIXED32 || field->type() == field_t::TYPE_SFIXED32 ||
                 field->type() == field_t::TYPE_FLOAT)
            elements = value.size() / 4;
        else
            for (const char c : value)
                elements += (static_cast<unsigned char>(c) & 0x80) == 0 ? 1 : 0;
        return scale * (elements * slot + first);
    }

    gp::MessageFactory* m_factory;
};

}  // namespace

std::size_t parsed_cost(const gp::Message& prototype, std::string_view wire)
{
    cost_counter counter(prototype.GetReflection()->GetMessageFactory());
    return counter.fields(prototype.GetDescriptor(), wire, 0, 1);
}

}  // namespace vyro::util::protobuf
