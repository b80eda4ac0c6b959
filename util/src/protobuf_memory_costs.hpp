#pragma once
// What a message read from a client's text or bytes takes in memory, rounded
// up, as the JSON reader and the wire form's counter both count it before
// the parse takes it: the heap's own 16 bytes a block, a string's object and
// block, a repeated field's slots and its first array.
//
// The messages are read on an arena made with reading_arena_options()
// (vyro/util/protobuf_arena.hpp): no block of its own an object, but what
// the arena leaves at its blocks' ends, under 16 bytes an object for objects
// up to 4 KiB; the 16 bytes stand for both.
#include <cstddef>

#include <google/protobuf/descriptor.h>

namespace vyro::util::protobuf::costs {

constexpr std::size_t block_overhead = 16;
constexpr std::size_t first_array = 64;

// A repeated field's array doubles as it fills. On the heap the old array
// and the new one, twice as long, stand side by side as it grows: three
// slots an element. On an arena the old arrays stay until the arena goes:
// all of them (as long as the new one together) and the new one, four.
constexpr std::size_t slots_per_element = 4;

// A string (or bytes) value of `length` bytes: its object, and past its
// inline 15 bytes a block of its own.
inline std::size_t text_cost(std::size_t length)
{
    constexpr std::size_t object = 32 + block_overhead;
    return object + (length > 15 ? ((length + 1 + 15) & ~std::size_t{15}) + block_overhead : 0);
}

// One slot of a repeated field of `field`'s type.
inline std::size_t slot_size(const google::protobuf::FieldDescriptor& field)
{
    using field_t = google::protobuf::FieldDescriptor;
    switch (field.cpp_type()) {
    case field_t::CPPTYPE_INT32:
    case field_t::CPPTYPE_UINT32:
    case field_t::CPPTYPE_FLOAT:
    case field_t::CPPTYPE_ENUM:
        return 4;
    case field_t::CPPTYPE_BOOL:
        return 1;
    default:
        return 8;
    }
}

// What one element adds to its repeated field's arrays.
inline std::size_t element_slots(const google::protobuf::FieldDescriptor& field)
{
    return slots_per_element * slot_size(field);
}

}  // namespace vyro::util::protobuf::costs
