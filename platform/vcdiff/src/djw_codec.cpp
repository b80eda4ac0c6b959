// xdelta3's "DJW" secondary compression: static Huffman coding with up to
// eight code tables, the table chosen per sector of the section. The code
// lengths themselves are sent move-to-front and run-length ("1-2") coded
// under a small Huffman code of their own.
//
// Layout of a section, bits taken least significant first from each byte,
// every multi-bit field most significant bit first:
//   3 bits        groups - 1
//   5 bits        sector size / 5 - 1          (only when groups > 1)
//   4 bits        number of code-length-code lengths beyond the first 7
//   4 bits each   those lengths (22 symbols: RUN_0, RUN_1, MTF 1..20)
//   coded         groups x 256 code lengths; for every table after the
//                 first, symbols unused by the table before are skipped
//   3 bits each   groups + 1 selector code lengths (only when groups > 1)
//   coded         one table selector per sector (only when groups > 1)
//   coded         the data, sector by sector
// then zero bits up to the end of the last byte.

#include <algorithm>
#include <array>
#include <vector>

#include "detail.hpp"
#include "secondary.hpp"

namespace vyro::vcdiff::detail {
namespace {

constexpr unsigned alphabet_size = 256;
constexpr unsigned max_code_length = 20;
constexpr unsigned length_codes = max_code_length + 2;  // RUN_0, RUN_1, 1..20
constexpr unsigned max_length_code_length = 15;
constexpr unsigned max_groups = 8;
constexpr unsigned max_selector_code_length = 7;
constexpr unsigned sector_size_unit = 5;

class bit_reader {
public:
    bit_reader(const std::uint8_t* begin, const std::uint8_t* end) : m_pos(begin), m_end(end) {}

    unsigned bit()
    {
        if (m_mask == 0x100) {
            if (m_pos == m_end)
                fail(result::invalid_input, "secondary decoder end of input");
            m_byte = *m_pos++;
            m_mask = 1;
        }
        const unsigned value = (m_byte & m_mask) != 0;
        m_mask <<= 1;
        return value;
    }

    unsigned bits(unsigned count)
    {
        unsigned value = 0;
        while (count--)
            value = (value << 1) | bit();
        return value;
    }

    // The bits left in the current byte are all zero.
    bool clean() const
    {
        for (unsigned mask = m_mask; mask != 0x100; mask <<= 1)
            if (m_byte & mask)
                return false;
        return true;
    }

    bool at_end() const { return m_pos == m_end; }

private:
    const std::uint8_t* m_pos;
    const std::uint8_t* m_end;
    unsigned m_byte = 0;
    unsigned m_mask = 0x100;
};

// Canonical prefix code: shorter codes first, equal lengths in symbol order.
class prefix_code {
public:
    void build(const std::uint8_t* lengths, unsigned symbols, unsigned max_length)
    {
        m_max_length = max_length;
        m_count.fill(0);
        for (unsigned s = 0; s < symbols; ++s)
            ++m_count[lengths[s]];
        m_count[0] = 0;
        std::array<unsigned, max_code_length + 2> offset{};
        for (unsigned len = 1; len <= max_length; ++len)
            offset[len + 1] = offset[len] + m_count[len];
        m_used = offset[max_length + 1];
        for (unsigned s = 0; s < symbols; ++s)
            if (lengths[s] != 0)
                m_symbols[offset[lengths[s]]++] = static_cast<std::uint16_t>(s);
    }

    unsigned decode(bit_reader& in) const
    {
        unsigned code = 0;   // bits read so far
        unsigned first = 0;  // first code of the current length
        unsigned index = 0;  // index of that code among the symbols
        for (unsigned len = 1; len <= m_max_length; ++len) {
            code |= in.bit();
            const unsigned count = m_count[len];
            if (code - first < count) {
                const unsigned at = index + (code - first);
                if (at >= m_used)
                    break;
                return m_symbols[at];
            }
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        fail(result::invalid_input, "secondary decoder invalid code");
    }

private:
    unsigned m_max_length = 0;
    unsigned m_used = 0;
    std::array<unsigned, max_code_length + 1> m_count{};
    std::array<std::uint16_t, alphabet_size> m_symbols{};
};

std::uint8_t move_to_front(std::uint8_t* order, unsigned index)
{
    const std::uint8_t value = order[index];
    std::memmove(order + 1, order, index);
    order[0] = value;
    return value;
}

// Move-to-front values with runs of the front value coded in bijective base
// two by RUN_0 (digit 1) and RUN_1 (digit 2). With `skip` set, position n
// is zero without a code whenever position n - skip is zero.
void decode_1_2(bit_reader& in, const prefix_code& code, std::uint8_t* order, unsigned order_size, std::uint8_t* values,
                std::size_t count, std::size_t skip)
{
    std::size_t n = 0;
    std::uint64_t repeat = 0;
    unsigned pending = 0;
    unsigned shift = 0;
    while (n < count) {
        if (skip != 0 && n >= skip && values[n - skip] == 0) {
            values[n++] = 0;
            continue;
        }
        if (repeat != 0) {
            values[n++] = order[0];
            --repeat;
            continue;
        }
        if (pending != 0) {
            values[n++] = move_to_front(order, pending);
            pending = 0;
            continue;
        }
        const unsigned symbol = code.decode(in);
        if (symbol <= 1) {
            if (shift >= 40)
                fail(result::invalid_input, "secondary decoder invalid repeat code");
            repeat = static_cast<std::uint64_t>(symbol + 1) << shift;
            ++shift;
        } else {
            pending = symbol - 1;
            if (pending >= order_size)
                fail(result::invalid_input, "secondary decoder invalid move-to-front index %u", pending);
            shift = 0;
        }
    }
    if (repeat != 0)
        fail(result::invalid_input, "secondary decoder invalid repeat code");
}

class djw_codec : public secondary_codec {
public:
    void decode(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t out_size) override
    {
        if (out_size == 0)
            fail(result::invalid_input, "secondary decoder invalid input");
        bit_reader bits(in, in + in_size);

        const unsigned groups = bits.bits(3) + 1;
        std::size_t sector_size = out_size;
        if (groups > 1)
            sector_size = (bits.bits(5) + 1) * sector_size_unit;
        const std::size_t sectors = 1 + (out_size - 1) / sector_size;

        // The code of the code lengths.
        std::array<std::uint8_t, length_codes> length_lengths{};
        const unsigned coded = bits.bits(4) + 7;
        for (unsigned i = 0; i < coded; ++i)
            length_lengths[i] = static_cast<std::uint8_t>(bits.bits(4));
        prefix_code length_code;
        length_code.build(length_lengths.data(), length_codes, max_length_code_length);

        // Initial move-to-front order: the lengths most often seen first.
        std::uint8_t length_order[max_code_length + 1] = {0,  4,  5, 6,  7,  8,  9,  10, 3,  11, 2,
                                                          12, 13, 1, 14, 15, 16, 17, 18, 19, 20};
        std::array<std::uint8_t, max_groups * alphabet_size> lengths{};
        decode_1_2(bits, length_code, length_order, max_code_length + 1, lengths.data(),
                   static_cast<std::size_t>(groups) * alphabet_size, alphabet_size);
        std::array<prefix_code, max_groups> tables;
        for (unsigned g = 0; g < groups; ++g)
            tables[g].build(lengths.data() + g * alphabet_size, alphabet_size, max_code_length);

        std::vector<std::uint8_t> selectors;
        if (groups > 1) {
            std::array<std::uint8_t, max_groups + 1> selector_lengths{};
            std::uint8_t selector_order[max_groups + 1];
            for (unsigned g = 0; g <= groups; ++g) {
                selector_lengths[g] = static_cast<std::uint8_t>(bits.bits(3));
                selector_order[g] = static_cast<std::uint8_t>(g);
            }
            prefix_code selector_code;
            selector_code.build(selector_lengths.data(), groups + 1, max_selector_code_length);
            selectors.resize(sectors);
            decode_1_2(bits, selector_code, selector_order, groups + 1, selectors.data(), sectors, 0);
        }

        std::size_t done = 0;
        for (std::size_t sector = 0; sector < sectors; ++sector) {
            const unsigned group = groups > 1 ? selectors[sector] : 0;
            if (group >= groups)
                fail(result::invalid_input, "secondary decoder invalid group %u", group);
            const prefix_code& table = tables[group];
            const std::size_t n = std::min(sector_size, out_size - done);
            for (std::size_t i = 0; i < n; ++i)
                out[done + i] = static_cast<std::uint8_t>(table.decode(bits));
            done += n;
        }

        if (!bits.clean())
            fail(result::invalid_input, "secondary decoder garbage");
        if (!bits.at_end())
            fail(result::invalid_input, "secondary decoder finished with unused input");
    }
};

}  // namespace

std::unique_ptr<secondary_codec> make_djw_codec() { return std::make_unique<djw_codec>(); }

}  // namespace vyro::vcdiff::detail
