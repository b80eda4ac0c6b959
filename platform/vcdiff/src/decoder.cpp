#include "vyro/vcdiff/decoder.hpp"

#include <algorithm>
#include <new>
#include <optional>

#include "code_table.hpp"
#include "detail.hpp"
#include "secondary.hpp"

namespace vyro::vcdiff {

using detail::cursor;
using detail::fail;

namespace {

constexpr std::uint8_t magic[3] = {0xd6, 0xc3, 0xc4};

// Header indicator bits.
constexpr std::uint8_t vcd_decompress = 0x01;
constexpr std::uint8_t vcd_codetable = 0x02;
constexpr std::uint8_t vcd_appheader = 0x04;  // xdelta3's extension

// Window indicator bits.
constexpr std::uint8_t vcd_source = 0x01;
constexpr std::uint8_t vcd_target = 0x02;
constexpr std::uint8_t vcd_adler32 = 0x04;  // xdelta3's extension

constexpr std::uint64_t max_app_header = 1u << 20;

enum section_kind { section_data = 0, section_inst = 1, section_addr = 2 };
const char* const section_names[3] = {"data", "instruction", "address"};

// Adler-32 of `size` more bytes, continuing from `adler` (1 to start).
std::uint32_t adler32(std::uint32_t adler, const std::uint8_t* data, std::size_t size)
{
    constexpr std::uint32_t mod = 65521;
    std::uint32_t a = adler & 0xffff, b = adler >> 16;
    while (size > 0) {
        // 5552 bytes keep b below 2^32 before the reduction.
        const std::size_t n = std::min<std::size_t>(size, 5552);
        for (std::size_t i = 0; i < n; ++i) {
            a += data[i];
            b += a;
        }
        a %= mod;
        b %= mod;
        data += n;
        size -= n;
    }
    return (b << 16) | a;
}

// Copies `size` bytes from `src` to `dst` as a byte-by-byte forward copy
// would, also when the ranges overlap (src before dst).
void forward_copy(std::uint8_t* dst, const std::uint8_t* src, std::size_t size)
{
    const std::size_t distance = static_cast<std::size_t>(dst - src);
    if (distance >= size) {
        std::memcpy(dst, src, size);
        return;
    }
    if (distance == 1) {
        std::memset(dst, *src, size);
        return;
    }
    while (size > 0) {
        const std::size_t n = std::min(size, distance);
        std::memcpy(dst, src, n);
        dst += n;
        src += n;
        size -= n;
    }
}

}  // namespace

const char* result_name(result r)
{
    switch (r) {
    case result::need_input:
        return "need input";
    case result::need_source:
        return "need source";
    case result::output_ready:
        return "output ready";
    case result::got_header:
        return "got header";
    case result::window_start:
        return "window start";
    case result::window_finish:
        return "window finish";
    case result::finished:
        return "finished";
    case result::invalid_input:
        return "invalid input";
    case result::unsupported:
        return "unsupported";
    case result::limit_exceeded:
        return "limit exceeded";
    case result::truncated:
        return "truncated";
    case result::misuse:
        return "misuse";
    }
    return "unknown";
}

struct decoder::impl {
    enum class state {
        magic,
        header_indicator,
        secondary_id,
        app_length,
        app_data,
        window_indicator,
        copy_length,
        copy_offset,
        encoding_length,
        target_length,
        delta_indicator,
        section_lengths,
        checksum,
        sections,
        emit,
        piece,
        output,
        finish,
        failed,
    };

    struct half {
        std::uint8_t type = detail::inst_noop;
        std::uint64_t size = 0;
        std::uint64_t address = 0;
    };

    explicit impl(const decoder_options& o) : options(o) {}

    decoder_options options;
    state st = state::magic;
    result error = result::need_input;
    std::string message;

    // Input not yet taken.
    const std::uint8_t* in = nullptr;
    std::size_t in_left = 0;
    bool flushed = false;
    std::uint64_t total_in = 0;

    // Fields split across feed() calls.
    std::uint8_t fixed[4] = {};
    unsigned fixed_have = 0;
    std::uint64_t varint_value = 0;
    unsigned varint_bytes = 0;

    // File header.
    std::uint8_t header_indicator = 0;
    std::uint8_t secondary = 0;
    std::uint64_t app_left = 0;
    std::unique_ptr<detail::secondary_codec> codecs[3];

    // Current window.
    std::uint8_t window_indicator = 0;
    std::uint8_t delta_indicator = 0;
    std::uint64_t copy_length = 0;
    std::uint64_t copy_offset = 0;
    std::uint64_t encoding_length = 0;
    std::uint64_t target_length = 0;
    std::uint64_t section_length[3] = {};
    unsigned sections_read = 0;
    std::uint32_t checksum = 0;
    std::uint64_t window_start = 0;  // offset of this window in the target
    std::uint64_t next_window_start = 0;
    std::uint64_t windows = 0;

    // Sections: raw (possibly pointing into the caller's input), decoded.
    detail::byte_buffer raw;
    std::uint64_t raw_size = 0;
    std::uint64_t raw_have = 0;
    const std::uint8_t* raw_data = nullptr;
    detail::byte_buffer decoded[3];
    cursor data, inst, addr;

    // Target window being built, and the one before it while a VCD_TARGET
    // window copies from it.
    detail::byte_buffer target;
    detail::byte_buffer previous;
    bool last_window_kept = false;  // `target` still holds the last window
    std::uint64_t last_start = 0;
    std::uint64_t last_length = 0;
    const std::uint8_t* segment = nullptr;  // VCD_TARGET copy segment
    std::size_t out_pos = 0;
    std::size_t handed = 0;           // bytes of the window handed out so far
    std::size_t piece_end = 0;        // end of the piece being handed out
    std::uint32_t running_adler = 1;  // of the bytes handed out
    std::uint64_t here = 0;
    std::uint64_t max_pos = 0;
    detail::address_cache cache;
    half pending[2];
    unsigned pending_index = 2;
    std::uint64_t total_out = 0;

    // The COPY from the source waiting for the caller (the half it belongs
    // to is pending[pending_index]).
    bool source_wanted = false;
    std::uint64_t source_offset = 0;
    std::size_t source_size = 0;
    std::size_t source_got = 0;
    bool source_answered = false;

    result step();
    std::optional<result> read_file_header();
    void make_codecs();
    std::optional<result> read_window_header();
    std::optional<result> decode_window();
    result want_more(const char* where);
    bool take_byte(std::uint8_t& value);
    bool take_fixed(unsigned count);
    bool take_varint(std::uint64_t& value, const char* field);
    std::uint64_t section_limit() const;
    std::size_t source_request_limit() const
    {
        return options.output_piece_size != 0 ? options.output_piece_size : SIZE_MAX;
    }
    void check_window_header();
    void prepare_sections();
    void decode_secondary(int kind);
    enum class emitted { window_done, need_source, piece_ready };
    enum class step_result { done, more, wait_source };
    emitted emit();
    void parse_instruction();
    step_result run(half& h);
    void hand_out(std::size_t end);
    bool offering() const;
    void finish_window();
    void set_failure(result code, const std::string& text)
    {
        st = state::failed;
        error = code;
        message = text;
    }
};

bool decoder::impl::take_byte(std::uint8_t& value)
{
    if (in_left == 0)
        return false;
    value = *in++;
    --in_left;
    ++total_in;
    return true;
}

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

bool decoder::impl::take_varint(std::uint64_t& value, const char* field)
{
    std::uint8_t b;
    while (take_byte(b)) {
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

result decoder::impl::want_more(const char* where)
{
    if (flushed)
        fail(result::truncated, "the delta ends inside %s (after %llu bytes)", where,
             static_cast<unsigned long long>(total_in));
    return result::need_input;
}

std::uint64_t decoder::impl::section_limit() const
{
    // Generous for any encoder: data never exceeds the window, and an
    // instruction or address takes at most a few bytes per target byte.
    return 2 * target_length + 65536;
}

result decoder::impl::step()
{
    for (;;) {
        std::optional<result> r;
        if (st == state::failed)
            return error;
        if (st < state::window_indicator)
            r = read_file_header();
        else if (st < state::sections)
            r = read_window_header();
        else
            r = decode_window();
        if (r)
            return *r;
    }
}

// One field of the file header: magic, indicator, secondary compressor,
// application header.
std::optional<result> decoder::impl::read_file_header()
{
    switch (st) {
    case state::magic:
        if (!take_fixed(4))
            return want_more("the file header");
        if (std::memcmp(fixed, magic, 3) != 0)
            fail(result::invalid_input, "not a VCDIFF input (magic %02x %02x %02x)", fixed[0], fixed[1], fixed[2]);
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

// One field of a window header, from its indicator to its checksum; the
// end of the delta is clean only before a window indicator.
std::optional<result> decoder::impl::read_window_header()
{
    switch (st) {
    case state::window_indicator:
        if (in_left == 0)
            return flushed ? result::finished : result::need_input;
        take_byte(window_indicator);
        if (window_indicator & ~(vcd_source | vcd_target | vcd_adler32))
            fail(result::invalid_input, "unrecognized window indicator bits set (0x%02x) in window %llu",
                 window_indicator, static_cast<unsigned long long>(windows));
        if ((window_indicator & vcd_source) && (window_indicator & vcd_target))
            fail(result::invalid_input, "window %llu sets both VCD_SOURCE and VCD_TARGET",
                 static_cast<unsigned long long>(windows));
        window_start = next_window_start;
        copy_length = 0;
        copy_offset = 0;
        sections_read = 0;
        st = state::copy_length;
        return std::nullopt;
    case state::copy_length:
        if ((window_indicator & (vcd_source | vcd_target)) && !take_varint(copy_length, "copy window length"))
            return want_more("a window header");
        st = state::copy_offset;
        return std::nullopt;
    case state::copy_offset:
        if (window_indicator & (vcd_source | vcd_target)) {
            if (!take_varint(copy_offset, "copy window offset"))
                return want_more("a window header");
            if (copy_offset > UINT64_MAX - copy_length)
                fail(result::invalid_input, "copy window of window %llu overflows a file offset",
                     static_cast<unsigned long long>(windows));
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
        if (delta_indicator != 0 && !(header_indicator & vcd_decompress))
            fail(result::invalid_input, "invalid delta indicator bits set (0x%02x) without secondary compression",
                 delta_indicator);
        st = state::section_lengths;
        return std::nullopt;
    case state::section_lengths:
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
    case state::checksum:
        if (window_indicator & vcd_adler32) {
            if (!take_fixed(4))
                return want_more("a window header");
            checksum = (std::uint32_t(fixed[0]) << 24) | (std::uint32_t(fixed[1]) << 16) |
                       (std::uint32_t(fixed[2]) << 8) | fixed[3];
        }
        check_window_header();
        st = state::sections;
        return windows == 0 ? result::got_header : result::window_start;
    default:
        fail(result::misuse, "decoder state %d is not a window header state", static_cast<int>(st));
    }
}

// Gathers a window's sections, builds its target, hands it out.
std::optional<result> decoder::impl::decode_window()
{
    switch (st) {
    case state::sections: {
        const std::uint64_t missing = raw_size - raw_have;
        if (missing > 0) {
            if (raw_have == 0 && in_left >= raw_size) {
                // The whole window is at hand: decode it where it lies.
                raw_data = in;
            } else {
                std::uint8_t* buffer = raw.reserve(static_cast<std::size_t>(raw_size));
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(missing, in_left));
                if (n != 0)
                    std::memcpy(buffer + raw_have, in, n);
                raw_data = buffer;
                if (n < missing) {
                    raw_have += n;
                    in += n;
                    in_left -= n;
                    total_in += n;
                    return want_more("a window's sections");
                }
            }
            in += missing;
            in_left -= static_cast<std::size_t>(missing);
            total_in += missing;
            raw_have = raw_size;
        }
        prepare_sections();
        st = state::emit;
        return std::nullopt;
    }
    case state::emit:
        switch (emit()) {
        case emitted::need_source:
            return result::need_source;
        case emitted::piece_ready:
            hand_out(out_pos);
            st = state::piece;
            return result::output_ready;
        case emitted::window_done:
            break;
        }
        if (out_pos != target_length)
            fail(result::invalid_input, "wrong window length: window %llu decodes to %zu of %llu bytes",
                 static_cast<unsigned long long>(windows), out_pos, static_cast<unsigned long long>(target_length));
        if (!data.empty())
            fail(result::invalid_input, "extra data section in window %llu (%zu bytes)",
                 static_cast<unsigned long long>(windows), data.left());
        if (!addr.empty())
            fail(result::invalid_input, "extra address section in window %llu (%zu bytes)",
                 static_cast<unsigned long long>(windows), addr.left());
        hand_out(out_pos);
        if (options.verify_checksums && (window_indicator & vcd_adler32) && running_adler != checksum)
            fail(result::invalid_input, "target window %llu checksum mismatch: expected %08x, computed %08x",
                 static_cast<unsigned long long>(windows), checksum, running_adler);
        total_out += target_length;
        st = state::output;
        return result::output_ready;
    case state::piece:
    case state::output:
        return result::output_ready;
    case state::finish:
        finish_window();
        st = state::window_indicator;
        return result::window_finish;
    default:
        fail(result::misuse, "decoder state %d is not a window state", static_cast<int>(st));
    }
}

void decoder::impl::check_window_header()
{
    const bool has_checksum = (window_indicator & vcd_adler32) != 0;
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

void decoder::impl::prepare_sections()
{
    const std::uint8_t* p = raw_data;
    cursor* cursors[3] = {&data, &inst, &addr};
    for (int kind = 0; kind < 3; ++kind) {
        *cursors[kind] = cursor(p, static_cast<std::size_t>(section_length[kind]), section_names[kind]);
        p += section_length[kind];
    }
    for (int kind = 0; kind < 3; ++kind)
        if (delta_indicator & (1u << kind))
            decode_secondary(kind);

    if (window_indicator & vcd_target) {
        // The last window still sits in `target`; keep it aside while this
        // window is built.
        previous.swap(target);
        segment = previous.data() + (copy_offset - last_start);
    } else {
        segment = nullptr;
    }
    last_window_kept = false;
    target.reserve(static_cast<std::size_t>(std::max<std::uint64_t>(target_length, 1)));
    cache.reset();
    out_pos = 0;
    handed = 0;
    piece_end = 0;
    running_adler = 1;
    here = copy_length;
    max_pos = copy_length + target_length;
    pending_index = 2;
}

void decoder::impl::decode_secondary(int kind)
{
    cursor* cursors[3] = {&data, &inst, &addr};
    cursor& section = *cursors[kind];
    const std::uint64_t size = section.varint();
    if (size == 0)
        fail(result::invalid_input, "secondary decoder invalid output size in the %s section", section_names[kind]);
    if (size > section_limit())
        fail(result::limit_exceeded, "decompressed %s section of %llu bytes is too large for a window of %llu bytes",
             section_names[kind], static_cast<unsigned long long>(size),
             static_cast<unsigned long long>(target_length));
    std::uint8_t* out = decoded[kind].reserve(static_cast<std::size_t>(size));
    try {
        codecs[kind]->decode(section.position(), section.left(), out, static_cast<std::size_t>(size));
    } catch (const detail::failure& f) {
        fail(f.code(), "%s section of window %llu: %s", section_names[kind], static_cast<unsigned long long>(windows),
             f.what());
    }
    section = cursor(out, static_cast<std::size_t>(size), section_names[kind]);
}

// Runs the window's instructions until it is built, the source is needed,
// or enough of it is built to hand out a piece while it is still in the
// processor's cache.
decoder::impl::emitted decoder::impl::emit()
{
    for (;;) {
        while (pending_index < 2) {
            if (options.output_piece_size != 0 && out_pos - handed >= options.output_piece_size)
                return emitted::piece_ready;
            half& h = pending[pending_index];
            if (h.type != detail::inst_noop) {
                const step_result r = run(h);
                if (r == step_result::wait_source)
                    return emitted::need_source;
                if (r == step_result::more)
                    continue;
                h.type = detail::inst_noop;
            }
            ++pending_index;
        }
        if (inst.empty())
            return emitted::window_done;
        parse_instruction();
    }
}

// The bytes [handed, end) of the window become the output on offer.
void decoder::impl::hand_out(std::size_t end)
{
    if (options.verify_checksums && (window_indicator & vcd_adler32))
        running_adler = adler32(running_adler, target.data() + handed, end - handed);
    piece_end = end;
}

void decoder::impl::parse_instruction()
{
    const detail::code_entry& entry = detail::default_code_table()[inst.byte()];
    const std::uint8_t types[2] = {entry.type1, entry.type2};
    const std::uint8_t sizes[2] = {entry.size1, entry.size2};
    const std::uint8_t modes[2] = {entry.mode1, entry.mode2};
    for (int i = 0; i < 2; ++i) {
        half& h = pending[i];
        h.type = types[i];
        if (h.type == detail::inst_noop)
            continue;
        h.size = sizes[i] != 0 ? sizes[i] : inst.varint();
        if (h.type == detail::inst_copy) {
            h.address = cache.decode(here, modes[i], addr);
            if (h.address >= here)
                fail(result::invalid_input, "address too large: copy from %llu at position %llu in window %llu",
                     static_cast<unsigned long long>(h.address), static_cast<unsigned long long>(here),
                     static_cast<unsigned long long>(windows));
            if (h.address < copy_length && h.size > copy_length - h.address)
                fail(result::invalid_input,
                     "size too large: copy of %llu bytes from %llu crosses the end of the %llu-byte copy window",
                     static_cast<unsigned long long>(h.size), static_cast<unsigned long long>(h.address),
                     static_cast<unsigned long long>(copy_length));
        }
        if (h.size > max_pos - here)
            fail(result::invalid_input, "size too large: instruction of %llu bytes overruns window %llu",
                 static_cast<unsigned long long>(h.size), static_cast<unsigned long long>(windows));
        here += h.size;
    }
    pending_index = 0;
}

// Carries out one half of an instruction, or the next part of a long COPY
// from the source.
decoder::impl::step_result decoder::impl::run(half& h)
{
    std::uint8_t* out = target.data() + out_pos;
    switch (h.type) {
    case detail::inst_run: {
        const std::uint8_t value = data.byte();
        std::memset(out, value, static_cast<std::size_t>(h.size));
        out_pos += static_cast<std::size_t>(h.size);
        break;
    }
    case detail::inst_add: {
        const std::uint8_t* src = data.take(h.size);
        if (h.size != 0)
            std::memcpy(out, src, static_cast<std::size_t>(h.size));
        out_pos += static_cast<std::size_t>(h.size);
        break;
    }
    case detail::inst_copy:
        if (h.address >= copy_length) {
            // From the target window itself; parse_instruction() made sure
            // the start lies before the current position.
            const std::uint8_t* src = target.data() + (h.address - copy_length);
            forward_copy(out, src, static_cast<std::size_t>(h.size));
            out_pos += static_cast<std::size_t>(h.size);
        } else if (window_indicator & vcd_target) {
            if (h.size != 0)
                std::memcpy(out, segment + h.address, static_cast<std::size_t>(h.size));
            out_pos += static_cast<std::size_t>(h.size);
        } else if (h.size != 0) {
            // From the source, through the caller, a piece at a time.
            if (!source_answered) {
                source_wanted = true;
                source_offset = copy_offset + h.address;
                source_size = static_cast<std::size_t>(std::min<std::uint64_t>(h.size, source_request_limit()));
                return step_result::wait_source;
            }
            source_answered = false;
            if (source_got != source_size)
                fail(result::invalid_input,
                     "source file too short: window %llu copies %zu bytes from source offset %llu, the source has "
                     "%zu of them",
                     static_cast<unsigned long long>(windows), source_size,
                     static_cast<unsigned long long>(source_offset), source_got);
            out_pos += source_size;
            h.address += source_size;
            h.size -= source_size;
            if (h.size != 0)
                return step_result::more;
        }
        break;
    default:
        break;
    }
    return step_result::done;
}

void decoder::impl::finish_window()
{
    last_window_kept = true;
    last_start = window_start;
    last_length = target_length;
    if (window_start > UINT64_MAX - target_length)
        fail(result::invalid_input, "decoder file offset overflow");
    next_window_start = window_start + target_length;
    ++windows;
}

decoder::decoder(const decoder_options& options) : m_impl(std::make_unique<impl>(options)) {}

decoder::~decoder() = default;

void decoder::feed(const void* data, std::size_t size)
{
    impl& d = *m_impl;
    if (d.st == impl::state::failed)
        return;
    if (d.in_left != 0 || d.flushed) {
        d.set_failure(result::misuse, d.flushed ? "input fed after the end of the delta"
                                                : "input fed before the previous input was used");
        return;
    }
    d.in = static_cast<const std::uint8_t*>(data);
    d.in_left = size;
}

void decoder::finish_input() { m_impl->flushed = true; }

result decoder::decode()
{
    impl& d = *m_impl;
    try {
        return d.step();
    } catch (const detail::failure& f) {
        d.set_failure(f.code(), f.what());
    } catch (const std::bad_alloc&) {
        d.set_failure(result::limit_exceeded, "out of memory");
    }
    return d.error;
}

bool decoder::impl::offering() const { return st == state::piece || st == state::output; }

const std::uint8_t* decoder::output_data() const
{
    return m_impl->offering() ? m_impl->target.data() + m_impl->handed : nullptr;
}

std::size_t decoder::output_size() const { return m_impl->offering() ? m_impl->piece_end - m_impl->handed : 0; }

std::uint64_t decoder::output_offset() const { return m_impl->window_start + m_impl->handed; }

void decoder::consume_output()
{
    impl& d = *m_impl;
    if (d.st == impl::state::piece) {
        d.handed = d.piece_end;
        d.st = impl::state::emit;
    } else if (d.st == impl::state::output) {
        d.handed = d.piece_end;
        d.st = impl::state::finish;
    } else if (d.st != impl::state::failed)
        d.set_failure(result::misuse, "output consumed while none was ready");
}

std::uint64_t decoder::source_offset() const { return m_impl->source_wanted ? m_impl->source_offset : 0; }

std::size_t decoder::source_size() const { return m_impl->source_wanted ? m_impl->source_size : 0; }

std::uint8_t* decoder::source_destination() const
{
    return m_impl->source_wanted ? m_impl->target.data() + m_impl->out_pos : nullptr;
}

void decoder::source_copied(std::size_t size)
{
    impl& d = *m_impl;
    if (d.st == impl::state::failed)
        return;
    if (!d.source_wanted || size > d.source_size) {
        d.set_failure(result::misuse, "source copy does not answer the request");
        return;
    }
    d.source_wanted = false;
    d.source_answered = true;
    d.source_got = size;
}

const std::string& decoder::message() const { return m_impl->message; }

std::uint64_t decoder::total_in() const { return m_impl->total_in; }

std::uint64_t decoder::total_out() const { return m_impl->total_out; }

std::uint64_t decoder::window_count() const { return m_impl->windows; }

}  // namespace vyro::vcdiff
