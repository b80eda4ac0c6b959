// The delta's headers: the bytes taken from the caller's input (fields may
// be split across feed() calls), the file header, and each window's header
// up to its checksum.

#include <algorithm>
#include <cstring>

#include "decoder_impl.hpp"

namespace vyro::vcdiff {

using detail::fail;

namespace {

constexpr std::uint8_t magic[3] = {0xd6, 0xc3, 0xc4};

// Header indicator bits.
constexpr std::uint8_t vcd_decompress = 0x01;
constexpr std::uint8_t vcd_codetable = 0x02;
constexpr std::uint8_t vcd_appheader = 0x04;  // xdelta3's extension

constexpr std::uint64_t max_app_header = 1u << 20;

}  // namespace

// The readers of single bytes, fixed fields and integers all go through here, so in, in_left and
// total_in move together. On empty input it returns false and changes nothing.
bool decoder::impl::take_byte(std::uint8_t& value)
{
    if (in_left == 0)
        return false;
    value = *in++;
    --in_left;
    ++total_in;
    return true;
}

// Collects count bytes in fixed, with fixed_have holding the progress when the input runs dry: a
// call for 4 that finds 3 returns false, and the next call needs just one more. On success the
// count returns to 0, but the bytes stay in fixed until the next take_fixed(), so the caller must
// use them before that.
bool decoder::impl::take_fixed(unsigned count)
{
    while (fixed_have < count) {
        if (!take_byte(fixed[fixed_have]))
            return false;
        ++fixed_have;
    }
    fixed_have = 0;
    return true;
}

// Reads a base-128 integer, most significant group first, where a set top bit means that another
// byte follows. The partial value stays in varint_value, so a field cut off by the end of the
// input goes on where it stopped. Bytes 0x82 0x2c give 2, then 2 * 128 + 44 = 300. The caller's
// value is written only once the last byte has come.
bool decoder::impl::take_varint(std::uint64_t& value, const char* field)
{
    std::uint8_t b;
    while (take_byte(b)) {
        // Tested before the shift: a value above UINT64_MAX >> 7 has bits among its top seven that
        // the shift would drop.
        if (varint_value > (UINT64_MAX >> 7))
            fail(result::invalid_input, "integer overflow in the %s of window %llu", field,
                 static_cast<unsigned long long>(windows));
        varint_value = (varint_value << 7) | (b & 0x7f);
        ++varint_bytes;
        if ((b & 0x80) == 0) {
            value = varint_value;
            varint_value = 0;
            varint_bytes = 0;
            return true;
        }
    }
    return false;
}

// Running dry is normal until flushed is set; after that a partly read field is an error. The
// state is left alone, so the next call retries the same field.
result decoder::impl::want_more(const char* where)
{
    if (flushed)
        fail(result::truncated, "the delta ends inside %s (after %llu bytes)", where,
             static_cast<unsigned long long>(total_in));
    return result::need_input;
}

// A target of 1000 bytes gives 67536. The result depends on target_length, so that field must be
// parsed before any section length is checked. decode_secondary() holds decompressed sizes to the
// same limit.
std::uint64_t decoder::impl::section_limit() const
{
    // Generous for any encoder: data never exceeds the window, and an
    // instruction or address takes at most a few bytes per target byte.
    return 2 * target_length + 65536;
}

// One field of the file header: magic, indicator, secondary compressor,
// application header.
std::optional<result> decoder::impl::read_file_header()
{
    // Each case moves st only once its field is complete, so a call that ended in need_input can
    // be repeated. nullopt means that the state moved on with nothing to report.
    switch (st) {
    case state::magic:
        if (!take_fixed(4))
            return want_more("the file header");
        if (std::memcmp(fixed, magic, 3) != 0)
            fail(result::invalid_input, "not a VCDIFF input (magic %02x %02x %02x)", fixed[0], fixed[1], fixed[2]);
        // The version is tested apart from the magic, so a delta of another version is reported as
        // unsupported and not as invalid.
        if (fixed[3] != 0)
            fail(result::unsupported, "VCDIFF version %u is not supported", fixed[3]);
        st = state::header_indicator;
        return std::nullopt;
    case state::header_indicator:
        if (!take_byte(header_indicator))
            return want_more("the file header");
        if (header_indicator & ~(vcd_decompress | vcd_codetable | vcd_appheader))
            fail(result::invalid_input, "unrecognized header indicator bits set (0x%02x)", header_indicator);
        st = state::secondary_id;
        return std::nullopt;
    case state::secondary_id:
        if (header_indicator & vcd_decompress) {
            if (!take_byte(secondary))
                return want_more("the file header");
            make_codecs();
        }
        if (header_indicator & vcd_codetable)
            fail(result::unsupported, "application-defined code tables are not supported");
        st = state::app_length;
        return std::nullopt;
    case state::app_length:
        if (header_indicator & vcd_appheader) {
            if (!take_varint(app_left, "application header length"))
                return want_more("the file header");
            if (app_left > max_app_header)
                fail(result::limit_exceeded, "application header of %llu bytes exceeds the limit of %llu bytes",
                     static_cast<unsigned long long>(app_left), static_cast<unsigned long long>(max_app_header));
        }
        st = state::app_data;
        return std::nullopt;
    case state::app_data: {
        // Skips the application header: its bytes count in total_in but are stored nowhere. The
        // minimum is at most in_left, so the cast loses nothing. With app_left at 10 and 4 bytes
        // at hand, 4 are skipped and 6 wait for later calls.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(app_left, in_left));
        in += n;
        in_left -= n;
        total_in += n;
        app_left -= n;
        if (app_left != 0)
            return want_more("the application header");
        st = state::window_indicator;
        return std::nullopt;
    }
    default:
        fail(result::misuse, "decoder state %d is not a file header state", static_cast<int>(st));
    }
}

// Gives each slot of codecs its own instance, since a codec may carry state between windows and
// the section kinds must not mix theirs. decode_secondary() picks the slot by section kind.
void decoder::impl::make_codecs()
{
    switch (secondary) {
    case detail::secondary_lzma:
        for (auto& codec : codecs)
            codec = detail::make_lzma_codec(options.lzma_memory_limit);
        break;
    case detail::secondary_djw:
        for (auto& codec : codecs)
            codec = detail::make_djw_codec();
        break;
    case detail::secondary_fgk:
        for (auto& codec : codecs)
            codec = detail::make_fgk_codec();
        break;
    default:
        fail(result::invalid_input, "unknown secondary compressor ID %u", secondary);
    }
}

// A window's first byte; the end of the delta is clean only here.
std::optional<result> decoder::impl::read_window_indicator()
{
    // want_more() would not do here, because it reports a truncated delta once flushed is set.
    if (in_left == 0)
        return flushed ? result::finished : result::need_input;
    take_byte(window_indicator);
    if (window_indicator & ~(vcd_source | vcd_target | vcd_adler32))
        fail(result::invalid_input, "unrecognized window indicator bits set (0x%02x) in window %llu", window_indicator,
             static_cast<unsigned long long>(windows));
    if ((window_indicator & vcd_source) && (window_indicator & vcd_target))
        fail(result::invalid_input, "window %llu sets both VCD_SOURCE and VCD_TARGET",
             static_cast<unsigned long long>(windows));
    window_start = next_window_start;
    // A window without a copy window skips both of these fields, so the values of the window
    // before must be cleared. copy_length also sets where target addresses begin.
    copy_length = 0;
    copy_offset = 0;
    sections_read = 0;
    st = state::copy_length;
    return std::nullopt;
}

// The lengths of the data, instructions and addresses sections, each
// bounded by the window's size.
std::optional<result> decoder::impl::read_section_lengths()
{
    // sections_read keeps its count across calls, so a resumed call does not read finished lengths
    // again.
    while (sections_read < 3) {
        std::uint64_t& length = section_length[sections_read];
        if (!take_varint(length, "section lengths"))
            return want_more("a window header");
        if (length > section_limit())
            fail(result::limit_exceeded, "%s section of %llu bytes is too large for a window of %llu bytes",
                 section_names[sections_read], static_cast<unsigned long long>(length),
                 static_cast<unsigned long long>(target_length));
        ++sections_read;
    }
    st = state::checksum;
    return std::nullopt;
}

// One field of a window header, from its indicator to its checksum; the
// end of the delta is clean only before a window indicator.
std::optional<result> decoder::impl::read_window_header()
{
    switch (st) {
    case state::window_indicator:
        return read_window_indicator();
    case state::copy_length:
        if ((window_indicator & (vcd_source | vcd_target)) && !take_varint(copy_length, "copy window length"))
            return want_more("a window header");
        st = state::copy_offset;
        return std::nullopt;
    case state::copy_offset:
        if (window_indicator & (vcd_source | vcd_target)) {
            if (!take_varint(copy_offset, "copy window offset"))
                return want_more("a window header");
            // Must come before the sum below, which could otherwise wrap and pass the bounds test.
            if (copy_offset > UINT64_MAX - copy_length)
                fail(result::invalid_input, "copy window of window %llu overflows a file offset",
                     static_cast<unsigned long long>(windows));
            // A target segment has to end at or before this window's own start: with window_start
            // 1000 and offset 900, a length of 100 passes and 101 fails.
            if ((window_indicator & vcd_target) && copy_offset + copy_length > window_start)
                fail(result::invalid_input, "VCD_TARGET window out of bounds in window %llu",
                     static_cast<unsigned long long>(windows));
        }
        st = state::encoding_length;
        return std::nullopt;
    case state::encoding_length:
        if (!take_varint(encoding_length, "delta encoding length"))
            return want_more("a window header");
        st = state::target_length;
        return std::nullopt;
    case state::target_length:
        if (!take_varint(target_length, "target window length"))
            return want_more("a window header");
        if (target_length > options.max_window_size)
            fail(result::limit_exceeded, "target window %llu of %llu bytes exceeds the limit of %llu bytes",
                 static_cast<unsigned long long>(windows), static_cast<unsigned long long>(target_length),
                 static_cast<unsigned long long>(options.max_window_size));
        // Addresses run through the copy window and then the target, so the sum that becomes
        // max_pos has to fit in 64 bits.
        if (copy_length > UINT64_MAX - target_length)
            fail(result::invalid_input, "window %llu overflows its address space",
                 static_cast<unsigned long long>(windows));
        st = state::delta_indicator;
        return std::nullopt;
    case state::delta_indicator:
        if (!take_byte(delta_indicator))
            return want_more("a window header");
        if (delta_indicator & ~0x07)
            fail(result::invalid_input, "unrecognized delta indicator bits set (0x%02x) in window %llu",
                 delta_indicator, static_cast<unsigned long long>(windows));
        // A set bit makes prepare_sections() call a codec, and codecs are made only when the file
        // header names a compressor.
        if (delta_indicator != 0 && !(header_indicator & vcd_decompress))
            fail(result::invalid_input, "invalid delta indicator bits set (0x%02x) without secondary compression",
                 delta_indicator);
        st = state::section_lengths;
        return std::nullopt;
    case state::section_lengths:
        return read_section_lengths();
    case state::checksum:
        // Without the bit the field is absent and checksum keeps its old value, which
        // decode_window() then does not look at.
        if (window_indicator & vcd_adler32) {
            if (!take_fixed(4))
                return want_more("a window header");
            // Most significant byte first: 00 00 01 02 gives 258.
            checksum = (std::uint32_t(fixed[0]) << 24) | (std::uint32_t(fixed[1]) << 16) |
                       (std::uint32_t(fixed[2]) << 8) | fixed[3];
        }
        check_window_header();
        st = state::sections;
        // windows goes up in finish_window(), so it is still 0 when the first window's header is
        // complete. got_header therefore also stands in for that window's window_start.
        return windows == 0 ? result::got_header : result::window_start;
    default:
        fail(result::misuse, "decoder state %d is not a window header state", static_cast<int>(st));
    }
}

void decoder::impl::check_window_header()
{
    const bool has_checksum = (window_indicator & vcd_adler32) != 0;
    // The encoding length covers what follows it in the window. A 200-byte target with sections of
    // 100, 10 and 5 bytes needs 1 byte for the delta indicator, 2 + 1 + 1 + 1 for the lengths and
    // 115 for the sections, 121 in all, or 125 with a checksum.
    const std::uint64_t expected = 1 + detail::varint_size(target_length) + detail::varint_size(section_length[0]) +
                                   detail::varint_size(section_length[1]) + detail::varint_size(section_length[2]) +
                                   section_length[0] + section_length[1] + section_length[2] + (has_checksum ? 4 : 0);
    if (encoding_length != expected)
        fail(result::invalid_input, "incorrect encoding length in window %llu: %llu, the window's fields give %llu",
             static_cast<unsigned long long>(windows), static_cast<unsigned long long>(encoding_length),
             static_cast<unsigned long long>(expected));

    if (window_indicator & vcd_target) {
        // Only the window just before can be copied from: it is the one
        // target window this decoder keeps.
        if (!last_window_kept || copy_offset < last_start || copy_offset + copy_length > last_start + last_length)
            fail(result::unsupported,
                 "VCD_TARGET segment [%llu, %llu) of window %llu is not inside the previous target window",
                 static_cast<unsigned long long>(copy_offset),
                 static_cast<unsigned long long>(copy_offset + copy_length), static_cast<unsigned long long>(windows));
    }
    raw_size = section_length[0] + section_length[1] + section_length[2];
    raw_have = 0;
}

}  // namespace vyro::vcdiff
