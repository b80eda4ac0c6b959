#pragma once
// The arena a client's message is read into. Its blocks grow to 1 MiB (the
// library's own bound is 8 KiB): what is left unused at a block's end when
// the next object does not fit is then a few bytes an object for a message
// of millions of small ones, not a few per cent of it, so that what the
// readers count (their 16 bytes a block an object) holds on the arena too.
// A parse's last block may stand part-used: 1 MiB at most.
#include <cstddef>

#include <google/protobuf/arena.h>

namespace vyro::util::protobuf {

constexpr std::size_t reading_arena_block = 1024 * 1024;

inline google::protobuf::ArenaOptions reading_arena_options()
{
    google::protobuf::ArenaOptions options;
    options.max_block_size = reading_arena_block;
    return options;
}

}  // namespace vyro::util::protobuf
