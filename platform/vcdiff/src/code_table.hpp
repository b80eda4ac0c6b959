#pragma once
// The default instruction code table and the address cache of RFC 3284
// (sections 5.1 to 5.6).

#include <array>
#include <cstdint>

#include "detail.hpp"

namespace vyro::vcdiff::detail {

enum instruction_type : std::uint8_t { inst_noop = 0, inst_add = 1, inst_run = 2, inst_copy = 3 };

struct code_entry {
    std::uint8_t type1, size1, mode1;
    std::uint8_t type2, size2, mode2;
};

// The 256 entries of RFC 3284 section 5.6.
const std::array<code_entry, 256>& default_code_table();

// The "near" and "same" caches with the default sizes (4 and 3).
class address_cache {
public:
    static constexpr unsigned near_size = 4;
    static constexpr unsigned same_size = 3;
    static constexpr unsigned mode_count = 2 + near_size + same_size;

    void reset();
    // Decodes the address of a COPY in `mode` at position `here` from the
    // address section and records it in the caches.
    std::uint64_t decode(std::uint64_t here, unsigned mode, cursor& addresses);

private:
    std::array<std::uint64_t, near_size> m_near{};
    unsigned m_next_slot = 0;
    std::array<std::uint64_t, same_size * 256> m_same{};
};

}  // namespace vyro::vcdiff::detail
