// A window's body: its sections gathered and decoded, its instructions run
// into the target window (with COPYs from the source asked of the caller a
// piece at a time), and the target handed out in pieces while it is still
// in the processor's cache.

#include <algorithm>
#include <cstring>

#include "decoder_impl.hpp"

namespace vyro::vcdiff {

using detail::cursor;
using detail::fail;

namespace {

// Adler-32 of `size` more bytes, continuing from `adler` (1 to start).
std::uint32_t adler32(std::uint32_t adler, const std::uint8_t* data, std::size_t size)
{
    constexpr std::uint32_t mod = 65521;
    // a sums the bytes and b sums the successive values of a. Both are below mod after each block,
    // so a later call can continue from the packed result. Starting from 1, the single byte 97
    // gives a = 98 and b = 98, returned as 0x00620062.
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
    // The distance must be at least 1, or the loop below would not advance. parse_instruction()
    // sees to that by refusing a copy that starts at or past the current position.
    const std::size_t distance = static_cast<std::size_t>(dst - src);
    if (distance >= size) {
        std::memcpy(dst, src, size);
        return;
    }
    if (distance == 1) {
        std::memset(dst, *src, size);
        return;
    }
    // Blocks of at most distance bytes keep each memcpy free of overlap. With "abc" before dst,
    // distance 3 and size 8, the blocks are 3, 3 and 2 bytes and write "abcabcab".
    while (size > 0) {
        const std::size_t n = std::min(size, distance);
        std::memcpy(dst, src, n);
        dst += n;
        src += n;
        size -= n;
    }
}

}  // namespace

// Gathers a window's sections, builds its target, hands it out.
std::optional<result> decoder::impl::decode_window()
{
    switch (st) {
    case state::sections: {
        const std::uint64_t missing = raw_size - raw_have;
        if (missing > 0) {
            // Holds only if no earlier call gathered part of the window. raw_data then points into
            // the caller's input, and uncompressed sections are read from there in later calls
            // too, so that input must stay unchanged until the window's instructions have run.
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
        // Runs once per window, as st moves on right after it. A second run would start the build
        // again and feed the codecs the same section twice.
        prepare_sections();
        st = state::emit;
        return std::nullopt;
    }
    case state::emit:
        // On need_source st stays at emit, so the next call resumes the same pending copy.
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
        // Adds the last bytes to running_adler, so it has to come before the comparison. The sum
        // is complete only at the window's end, when earlier pieces have already been offered.
        hand_out(out_pos);
        if (options.verify_checksums && (window_indicator & vcd_adler32) && running_adler != checksum)
            fail(result::invalid_input, "target window %llu checksum mismatch: expected %08x, computed %08x",
                 static_cast<unsigned long long>(windows), checksum, running_adler);
        total_out += target_length;
        st = state::output;
        return result::output_ready;
    // Nothing in this function leaves these two states, so repeated calls answer output_ready
    // until st is changed elsewhere.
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

void decoder::impl::prepare_sections()
{
    const std::uint8_t* p = raw_data;
    cursor* cursors[3] = {&data, &inst, &addr};
    // The sections lie back to back: lengths of 100, 10 and 5 put data at offset 0, instructions
    // at 100 and addresses at 110.
    for (int kind = 0; kind < 3; ++kind) {
        *cursors[kind] = cursor(p, static_cast<std::size_t>(section_length[kind]), section_names[kind]);
        p += section_length[kind];
    }
    // Bit 0 stands for data, bit 1 for instructions and bit 2 for addresses, so a delta_indicator
    // of 5 decodes data and addresses.
    for (int kind = 0; kind < 3; ++kind)
        if (delta_indicator & (1u << kind))
            decode_secondary(kind);

    if (window_indicator & vcd_target) {
        // The last window still sits in `target`; keep it aside while this
        // window is built.
        previous.swap(target);
        // check_window_header() has made sure that the segment lies inside the last window. With
        // last_start 1000 and copy_offset 1200 it begins 200 bytes into previous.
        segment = previous.data() + (copy_offset - last_start);
    } else {
        segment = nullptr;
    }
    // target is about to be overwritten, so no last window is on record until finish_window() sets
    // the flag again.
    last_window_kept = false;
    target.reserve(static_cast<std::size_t>(std::max<std::uint64_t>(target_length, 1)));
    cache.reset();
    out_pos = 0;
    handed = 0;
    piece_end = 0;
    running_adler = 1;
    // Addresses count the copy window first and the target after it: a copy window of 1000 bytes
    // and a target of 500 give here = 1000 and max_pos = 1500.
    here = copy_length;
    max_pos = copy_length + target_length;
    // 2 means that no half is waiting, so emit() begins by parsing an instruction.
    pending_index = 2;
}

// Swaps the section's cursor for one over its decompressed bytes, so the code that runs
// instructions need not know which sections were compressed. A codec may carry state on, so the
// sections of one kind must be decoded once each and in window order.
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
    // pending and pending_index outlive the call, so emit() can return between steps and later go
    // on with the same half. The next instruction is parsed only when both halves are done.
    for (;;) {
        while (pending_index < 2) {
            // Tested between steps, not inside one, so a piece can be larger than the option asks:
            // with 4096 set and 4000 bytes built, an ADD of 1000 gives a piece of 5000. A setting
            // of 0 turns this off.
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
    // handed is not moved here. It must reach end before the next call, or these bytes would enter
    // the checksum twice.
    piece_end = end;
}

void decoder::impl::parse_instruction()
{
    // One code byte yields up to two instructions. Both are decoded and checked before either
    // runs, and run() relies on that: it does not test the target's bounds itself.
    const detail::code_entry& entry = detail::default_code_table()[inst.byte()];
    const std::uint8_t types[2] = {entry.type1, entry.type2};
    const std::uint8_t sizes[2] = {entry.size1, entry.size2};
    const std::uint8_t modes[2] = {entry.mode1, entry.mode2};
    for (int i = 0; i < 2; ++i) {
        half& h = pending[i];
        h.type = types[i];
        if (h.type == detail::inst_noop)
            continue;
        // A table size of 0 means that the real size follows in the instructions section.
        h.size = sizes[i] != 0 ? sizes[i] : inst.varint();
        if (h.type == detail::inst_copy) {
            // here already includes the first half, so a COPY in the second half may refer to
            // bytes the first half will write. This works because emit() runs the halves in order.
            h.address = cache.decode(here, modes[i], addr);
            if (h.address >= here)
                fail(result::invalid_input, "address too large: copy from %llu at position %llu in window %llu",
                     static_cast<unsigned long long>(h.address), static_cast<unsigned long long>(here),
                     static_cast<unsigned long long>(windows));
            // A copy that starts in the copy window must also end there: with copy_length 1000, 20
            // bytes from address 990 are refused, as just 10 remain.
            if (h.address < copy_length && h.size > copy_length - h.address)
                fail(result::invalid_input,
                     "size too large: copy of %llu bytes from %llu crosses the end of the %llu-byte copy window",
                     static_cast<unsigned long long>(h.size), static_cast<unsigned long long>(h.address),
                     static_cast<unsigned long long>(copy_length));
        }
        // here does not pass max_pos, so this subtraction cannot wrap, whereas here + h.size
        // could.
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
            // The range may reach past out and take in bytes this same copy writes, which a plain
            // memcpy does not allow.
            forward_copy(out, src, static_cast<std::size_t>(h.size));
            out_pos += static_cast<std::size_t>(h.size);
        } else if (window_indicator & vcd_target) {
            if (h.size != 0)
                std::memcpy(out, segment + h.address, static_cast<std::size_t>(h.size));
            out_pos += static_cast<std::size_t>(h.size);
        } else if (h.size != 0) {
            // From the source, through the caller, a piece at a time.
            if (!source_answered) {
                // The first pass records the request and leaves; the half stays pending, and the
                // next run gets past this test once source_answered is set. A 100-byte copy under
                // a limit of 40 asks for 40, 40 and 20 bytes.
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
            // Nothing is copied in this branch, so the bytes of the answer must already lie in
            // target at out_pos. Address and size then move on to describe the rest of the copy.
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
    // The sum becomes the next window's window_start, so it must fit in 64 bits: a start of 1000
    // and a length of 500 give 1500.
    if (window_start > UINT64_MAX - target_length)
        fail(result::invalid_input, "decoder file offset overflow");
    next_window_start = window_start + target_length;
    ++windows;
}

}  // namespace vyro::vcdiff
