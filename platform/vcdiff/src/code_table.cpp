/*
 * Builds the 256-entry instruction table once and turns coded COPY addresses back into absolute
 * positions. The address cache is stateful: each decoded address goes into both the near ring and
 * the same table, so later near and same modes depend on addresses being decoded in the order they
 * were coded. Bad input leaves through fail(), which throws.
 */
#include "code_table.hpp"

#include <cstdarg>
#include <cstdio>

namespace vyro::vcdiff::detail {

void fail(result code, const char* format, ...)
{
    // Longer messages are cut to 511 characters; vsnprintf still terminates them.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    throw failure(code, text);
}

namespace {

std::array<code_entry, 256> build_default_table()
{
    std::array<code_entry, 256> table{};
    // The running index makes loop order part of the format: 1 + 18 + 9 * 16 + 6 * 4 * 3 + 3 * 4 +
    // 9 = 256 entries. Reordering the loops would change what each code byte means.
    std::size_t i = 0;
    auto single = [&](std::uint8_t type, std::uint8_t size, std::uint8_t mode) {
        table[i++] = code_entry{type, size, mode, inst_noop, 0, 0};
    };
    auto pair = [&](std::uint8_t type1, std::uint8_t size1, std::uint8_t mode1, std::uint8_t type2, std::uint8_t size2,
                    std::uint8_t mode2) { table[i++] = code_entry{type1, size1, mode1, type2, size2, mode2}; };

    single(inst_run, 0, 0);
    for (std::uint8_t size = 0; size <= 17; ++size)
        single(inst_add, size, 0);
    for (std::uint8_t mode = 0; mode < address_cache::mode_count; ++mode) {
        single(inst_copy, 0, mode);
        for (std::uint8_t size = 4; size <= 18; ++size)
            single(inst_copy, size, mode);
    }
    for (std::uint8_t mode = 0; mode <= 5; ++mode)
        for (std::uint8_t add = 1; add <= 4; ++add)
            for (std::uint8_t copy = 4; copy <= 6; ++copy)
                pair(inst_add, add, 0, inst_copy, copy, mode);
    for (std::uint8_t mode = 6; mode < address_cache::mode_count; ++mode)
        for (std::uint8_t add = 1; add <= 4; ++add)
            pair(inst_add, add, 0, inst_copy, 4, mode);
    for (std::uint8_t mode = 0; mode < address_cache::mode_count; ++mode)
        pair(inst_copy, 4, mode, inst_add, 1, 0);
    return table;
}

}  // namespace

const std::array<code_entry, 256>& default_code_table()
{
    static const std::array<code_entry, 256> table = build_default_table();
    return table;
}

void address_cache::reset()
{
    m_near.fill(0);
    m_same.fill(0);
    m_next_slot = 0;
}

std::uint64_t address_cache::decode(std::uint64_t here, unsigned mode, cursor& addresses)
{
    std::uint64_t address;
    if (mode == 0) {
        address = addresses.varint();
    } else if (mode == 1) {
        const std::uint64_t back = addresses.varint();
        // The unsigned subtraction below would wrap without this test. With here = 100, a value of
        // 30 gives address 70.
        if (back > here)
            fail(result::invalid_input, "HERE address %llu reaches before the start of the window (position %llu)",
                 static_cast<unsigned long long>(back), static_cast<unsigned long long>(here));
        address = here - back;
    } else if (mode < 2 + near_size) {
        const std::uint64_t offset = addresses.varint();
        const std::uint64_t base = m_near[mode - 2];
        if (offset > UINT64_MAX - base)
            fail(result::invalid_input, "NEAR address overflows");
        address = base + offset;
    } else if (mode < mode_count) {
        // Address 600 is stored in slot 600 % 768 = 600, so mode 8 with byte 88 finds it again: 2
        // * 256 + 88.
        const unsigned slot = (mode - 2 - near_size) * 256 + addresses.byte();
        address = m_same[slot];
    } else {
        fail(result::invalid_input, "address mode %u does not exist", mode);
    }

    // Reached for every valid mode, same-cache hits included; a throw above leaves both caches
    // unchanged.
    m_near[m_next_slot] = address;
    m_next_slot = (m_next_slot + 1) % near_size;
    m_same[address % m_same.size()] = address;
    return address;
}

}  // namespace vyro::vcdiff::detail
