/*
 * Checks the VCDIFF decoder against the xdelta3 program, against deltas assembled byte by byte,
 * and against damaged or misused input. In the xdelta3 tests, seeded noise becomes a source, an
 * edited copy of it becomes the target, and the command-line tool turns the pair into a delta. One
 * driver loop then plays the part of the decoder's caller: it feeds chunks, answers source
 * requests and collects output pieces along with a record of what was asked for. The hand-made
 * deltas go through the same loop, so both kinds are judged on the same recorded status, message
 * and bytes. The tests that run xdelta3 pass their data through files in a scratch folder and need
 * the tool to be installed.
 */
#include "vyro/vcdiff/decoder.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "vyro/testing/files.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;
using vyro::vcdiff::decoder;
using vyro::vcdiff::decoder_options;
using vyro::vcdiff::result;

// ---------------------------------------------------------------------------
// Helpers

struct outcome {
    // Both ways out of decode() overwrite this, so the default is never what a test sees from it.
    result status = result::finished;
    std::string message;
    bytes output;
    std::size_t source_requests = 0;
    // Holds the size the decoder asked for, even when the source was too short to supply that
    // much.
    std::vector<std::pair<std::uint64_t, std::size_t>> requests;  // offset, size
    std::vector<std::size_t> pieces;                              // sizes of the output pieces
    // Running totals, not counts per window: two windows of 2 and 3 pieces give {2, 5}.
    std::vector<std::size_t> window_ends;                         // pieces handed out when each window finished
    // Filled in only when the decoder itself ends the run; it stays 0 if the decoder still wanted
    // input after the end.
    std::uint64_t windows = 0;
};

// Decodes `delta` against the in-memory `source`, feeding `chunk` bytes at a
// time, the way a caller reading files would.
outcome decode(const bytes& source, const bytes& delta, std::size_t chunk = 16384,
               decoder_options options = decoder_options())
{
    // The outer loop feeds one chunk, and the inner loop calls decode() until that chunk is used
    // up. `chunk` must be at least 1, or a delta that is not empty would never advance.
    outcome out;
    decoder d(options);
    std::size_t fed = 0;
    // The pieces of the window being built: each must stay as it was handed
    // out until the window is finished (a caller may write them meanwhile).
    struct handed_piece {
        // Points into the decoder's own memory, not at a copy, so that a later change to the piece
        // can be noticed.
        const std::uint8_t* data;
        std::size_t size;
        std::size_t offset;
    };
    std::vector<handed_piece> window_pieces;
    for (;;) {
        // The last chunk is whatever is left: 10 bytes in chunks of 4 go in as 4, 4 and 2. An
        // empty delta gives one feed of 0 bytes.
        const std::size_t n = std::min(chunk, delta.size() - fed);
        d.feed(delta.data() + fed, n);
        fed += n;
        // The end is announced in the same round as the last bytes, before decode() runs on them.
        // From then on a request for input is an error, so the loop never feeds after
        // finish_input().
        if (fed == delta.size())
            d.finish_input();
        for (;;) {
            const result r = d.decode();
            switch (r) {
            case result::need_source: {
                ++out.source_requests;
                out.requests.emplace_back(d.source_offset(), d.source_size());
                const std::uint64_t start = d.source_offset();
                EXPECT_GT(d.source_size(), 0u);
                // The start is compared with the source size first because the subtraction is
                // unsigned and would wrap. With a source of 1000 bytes, a request for 200 at 900
                // gets 100, and one at 1000 or later gets 0.
                const std::size_t size =
                    start >= source.size() ? 0 : std::min<std::size_t>(d.source_size(), source.size() - start);
                if (size != 0)
                    std::memcpy(d.source_destination(), source.data() + start, size);
                // Reported even when it is 0 or less than was asked for; this is how the decoder
                // learns that the source is too short.
                d.source_copied(size);
                continue;
            }
            case result::output_ready:
                EXPECT_EQ(out.output.size(), d.output_offset());
                // The offset is the output size before this piece is appended, so this has to come
                // before the insert below.
                window_pieces.push_back({d.output_data(), d.output_size(), out.output.size()});
                out.output.insert(out.output.end(), d.output_data(), d.output_data() + d.output_size());
                out.pieces.push_back(d.output_size());
                // Called only after the bytes were copied out, since it ends the caller's claim on
                // this piece.
                d.consume_output();
                continue;
            case result::window_finish:
                out.window_ends.push_back(out.pieces.size());
                // Compares the decoder's memory with the copy taken when the piece was handed out.
                // Empty pieces are passed over, so memcmp is not given their pointer.
                for (const auto& piece : window_pieces)
                    EXPECT_TRUE(piece.size == 0 ||
                                std::memcmp(piece.data, out.output.data() + piece.offset, piece.size) == 0)
                        << "the piece at " << piece.offset << " changed before its window finished";
                // The pointers are good only up to the end of their window, so they must not be
                // carried into the next one.
                window_pieces.clear();
                continue;
            case result::got_header:
            case result::window_start:
                continue;
            case result::need_input:
                if (fed == delta.size()) {
                    ADD_FAILURE() << "decoder wants input after the end of the delta";
                    out.status = r;
                    return out;
                }
                // Leaves only the switch. The break after the switch then leaves the inner loop,
                // so that the next chunk is fed; the handled events use continue to skip that
                // break.
                break;
            // Whatever is not an event handled above ends the run: success, a bad delta or misuse
            // alike.
            default:
                out.status = r;
                out.message = d.message();
                out.windows = d.window_count();
                return out;
            }
            break;
        }
    }
}

// Deterministic bytes: xorshift noise, optionally made compressible by
// drawing from a small alphabet.
bytes noise(std::size_t size, std::uint64_t seed, unsigned alphabet = 256)
{
    // `alphabet` must be from 1 to 256: 0 would divide by zero, and more than 256 would not fit a
    // byte. With 16 the bytes run from 0 to 15.
    bytes out(size);
    // The + 1 gives seed 0 a state other than zero. Xorshift never leaves a zero state, and the
    // output would be all zeros.
    std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<std::uint8_t>((x >> 24) % alphabet);
    }
    return out;
}

// A new version of `source`: pieces kept, moved, dropped, changed, and new
// bytes inserted.
bytes edit(const bytes& source, std::uint64_t seed)
{
    bytes out;
    // Setting the lowest bit keeps the state from being zero. It also makes neighbouring seeds
    // share a stream: 6 and 7 both start from 7.
    std::uint64_t x = seed | 1;
    auto next = [&x]() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    // Walks through the source one stretch at a time; each round may first insert, skip or copy
    // something, then appends the stretch itself.
    std::size_t pos = 0;
    while (pos < source.size()) {
        // Between 1000 and 60999 bytes, cut down to what is left of the source.
        const std::size_t keep = std::min<std::size_t>(source.size() - pos, 1000 + next() % 60000);
        // Values 3 and 4 fall to the default, so about two rounds in five keep their stretch with
        // nothing added before it.
        switch (next() % 5) {
        case 0: {  // insert fresh bytes
            // One call per statement: the order in which a call's arguments
            // are evaluated is the compiler's choice, and the inputs (whose
            // FGK deltas xdelta3 itself may refuse) must not depend on it.
            // This is the order GCC took when the cases below were chosen.
            const std::uint64_t fresh_seed = next();
            const std::size_t fresh_size = 1 + next() % 3000;
            const bytes fresh = noise(fresh_size, fresh_seed, 64);
            out.insert(out.end(), fresh.begin(), fresh.end());
            break;
        }
        case 1:  // drop
            // Moves the start of the stretch rather than shortening it. At position 0 with a
            // stretch of 4000, bytes 0 to 999 are dropped, 1000 to 4999 are kept, and the next
            // round starts at 5000.
            pos = std::min(source.size(), pos + keep / 4);
            break;
        case 2: {  // copy from elsewhere
            // Taken from anywhere in the source, before or after the current position, so the
            // delta needs copies whose addresses jump about.
            const std::size_t from = next() % source.size();
            const std::size_t n = std::min<std::size_t>(source.size() - from, 100 + next() % 5000);
            out.insert(out.end(), source.begin() + from, source.begin() + from + n);
            break;
        }
        default:
            break;
        }
        // Measured again because a drop may have moved the position. If 4000 bytes were left and
        // 1000 of them were dropped, only 3000 remain to be copied.
        const std::size_t kept = std::min(keep, source.size() - std::min(pos, source.size()));
        out.insert(out.end(), source.begin() + pos, source.begin() + pos + kept);
        // In about one round in three, flips bits in one byte of the whole output so far, not just
        // of this stretch. XOR with a value other than zero means that byte does change.
        if (!out.empty() && next() % 3 == 0)
            out[next() % out.size()] ^= 0x5a;
        // May pass the end of the source after a drop in the last stretch; the loop condition then
        // stops the walk before the position is used again.
        pos += keep;
    }
    return out;
}

using vyro::testing::run_quietly;

// The string is built from a range, not from a C string, so zero bytes in the data are kept.
void write_file(const std::string& path, const bytes& data)
{
    vyro::testing::write_file(path, std::string(data.begin(), data.end()));
}

// Reads through stream buffer iterators, which do not skip whitespace as formatted reads do. An
// empty file gives an empty vector; one that cannot be opened throws.
bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Encodes with Debian's xdelta3; `source` may be empty for no source.
bytes xdelta3_encode(const vyro::testing::scratch_folder& dir, const bytes* source, const bytes& target,
                     const std::string& flags)
{
    // The file names are fixed, so each call replaces the files of the one before. The -f flag
    // lets xdelta3 overwrite its earlier output as well.
    write_file((dir / "target").string(), target);
    std::string command = "xdelta3 -e -f " + flags;
    // Only a null pointer leaves out -s; an empty vector is written as an empty file and passed on
    // as the source.
    if (source != nullptr) {
        write_file((dir / "source").string(), *source);
        command += " -s '" + (dir / "source").string() + "'";
    }
    command += " '" + (dir / "target").string() + "' '" + (dir / "delta").string() + "'";
    // Throwing ends the test as failed, so no test goes on with an old or half-written delta.
    if (run_quietly(command) != 0)
        throw std::runtime_error("xdelta3 failed: " + command);
    return read_file((dir / "delta").string());
}

// Decodes with Debian's xdelta3; false when it refuses the delta.
bool xdelta3_decodes(const vyro::testing::scratch_folder& dir, const bytes* source, const bytes& delta, bytes& decoded)
{
    // Written afresh from the argument, so the delta need not be the one xdelta3_encode() left in
    // the folder.
    write_file((dir / "delta").string(), delta);
    std::string command = "xdelta3 -d -f";
    if (source != nullptr) {
        write_file((dir / "source").string(), *source);
        command += " -s '" + (dir / "source").string() + "'";
    }
    command += " '" + (dir / "delta").string() + "' '" + (dir / "decoded").string() + "'";
    // The exit status has to be checked before the file is read, because a decoded file from an
    // earlier call may still lie there. On refusal the caller's `decoded` is left as it was.
    if (run_quietly(command) != 0)
        return false;
    decoded = read_file((dir / "decoded").string());
    return true;
}

// For deltas xdelta3 must accept: a refusal throws instead of being returned.
bytes xdelta3_decode(const vyro::testing::scratch_folder& dir, const bytes* source, const bytes& delta)
{
    bytes decoded;
    if (!xdelta3_decodes(dir, source, delta, decoded))
        throw std::runtime_error("xdelta3 refused its own delta");
    return decoded;
}

// A hand-made delta, byte by byte.
struct delta_builder {
    // The three magic bytes and the version byte. Every new builder starts with them, so one used
    // for anything but a whole file has to remove them first.
    bytes out{0xd6, 0xc3, 0xc4, 0x00};

    // Like the other members, returns the builder itself so that calls can be chained.
    delta_builder& byte(std::uint8_t b)
    {
        out.push_back(b);
        return *this;
    }
    // Writes base-128 digits, most significant first, with the high bit set on each but the last.
    // 300 is 2 * 128 + 44, so it becomes 0x82 0x2c.
    delta_builder& varint(std::uint64_t v)
    {
        // Ten digits of 7 bits are enough for a 64-bit value.
        std::uint8_t digits[10];
        int n = 0;
        // Runs at least once, so that 0 still gives one byte.
        do {
            digits[n++] = v & 0x7f;
            v >>= 7;
        } while (v != 0);
        // Here n has already been lowered, so it is 0 exactly at the last digit, the one that must
        // not carry the high bit.
        while (n-- > 0)
            out.push_back(static_cast<std::uint8_t>(digits[n] | (n ? 0x80 : 0)));
        return *this;
    }
    delta_builder& raw(const bytes& b)
    {
        out.insert(out.end(), b.begin(), b.end());
        return *this;
    }
    // One window; the sections are taken as given (compressed ones too).
    delta_builder& window(std::uint8_t indicator, std::uint64_t copy_length, std::uint64_t copy_offset,
                          std::uint64_t target_length, const bytes& data, const bytes& inst, const bytes& addr,
                          std::uint8_t delta_indicator = 0)
    {
        byte(indicator);
        // Without a source or target segment the format has no length and offset here, and the two
        // arguments are ignored.
        if (indicator & 0x03)
            varint(copy_length).varint(copy_offset);
        // Built apart from the window because its length has to be written in front of it.
        delta_builder body;
        body.out.clear();
        body.varint(target_length).byte(delta_indicator).varint(data.size()).varint(inst.size()).varint(addr.size());
        // The checksum field always holds 1 and is not worked out from the target, so a delta
        // built with this bit suits only tests of the checksum handling.
        if (indicator & 0x04)
            body.raw({0, 0, 0, 1});
        body.raw(data).raw(inst).raw(addr);
        varint(body.out.size());
        return raw(body.out);
    }
};

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// ---------------------------------------------------------------------------
// Agreement with xdelta3

struct encoding_case {
    // Both fields go into the command line as text, as the values of -S and -W.
    const char* secondary;
    const char* window;
};

// The window sizes run from 16 KiB to 16 MiB over a source of 3 MiB, so the same target is decoded
// both from many small windows and from large ones.
TEST(vcdiff_decoder, decodes_what_xdelta3_encodes_like_xdelta3_decodes_it)
{
    const vyro::testing::scratch_folder dir("vcdiff");
    const bytes source = noise(3 << 20, 1, 200);
    const bytes target = edit(source, 7);
    const encoding_case cases[] = {
        {"none", "16384"},    {"none", "1048576"}, {"lzma", "16384"},  {"lzma", "262144"},
        {"lzma", "16777216"}, {"djw", "16384"},    {"djw", "1048576"}, {"djw", "16777216"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("-S ") + c.secondary + " -W " + c.window);
        const bytes delta = xdelta3_encode(dir, &source, target, std::string("-S ") + c.secondary + " -W " + c.window);
        const bytes reference = xdelta3_decode(dir, &source, delta);
        // Establishes first that xdelta3 restores the target by itself, so that a mismatch further
        // down can be put down to the decoder under test.
        ASSERT_EQ(target, reference);
        const outcome ours = decode(source, delta);
        ASSERT_EQ(result::finished, ours.status) << ours.message;
        EXPECT_TRUE(ours.output == reference);
    }
}

TEST(vcdiff_decoder, decodes_the_edge_shapes_of_xdelta3_deltas)
{
    const vyro::testing::scratch_folder dir("vcdiff");
    const bytes big = noise(9 << 20, 3, 256);
    const bytes small_source = noise(1000, 4);
    bytes small_target = small_source;
    // Makes a target of 1400 bytes: the first 500 of the source, then its first 400 again, then
    // its last 500.
    small_target.insert(small_target.begin() + 500, small_source.begin(), small_source.begin() + 400);
    const bytes repeating = [] {
        bytes b;
        const bytes unit = noise(70000, 5, 16);
        // 20 copies of a 70000-byte unit, 1400000 bytes in all.
        for (int i = 0; i < 20; ++i)
            b.insert(b.end(), unit.begin(), unit.end());
        return b;
    }();
    // Begins with 300000 bytes drawn from a different seed, for which the repeating source offers
    // nothing useful to copy.
    bytes mostly_new = noise(300000, 6, 256);
    mostly_new.insert(mostly_new.end(), repeating.begin(), repeating.end());

    struct shape {
        const char* name;
        const bytes* source;  // null: no source at all
        bytes target;
        const char* flags;
    };
    const shape shapes[] = {
        {"empty target", &small_source, bytes(), "-S lzma"},
        {"empty target, no source", nullptr, bytes(), "-S none"},
        {"identical files", &big, big, "-S lzma"},
        {"target over 8 MiB in default windows", &big, edit(big, 11), "-S lzma"},
        {"source shorter than a block", &small_source, small_target, "-S none"},
        {"no source: windows copy only from themselves", nullptr, repeating, "-S lzma -W 65536"},
        {"source-less windows after source windows", &repeating, mostly_new, "-S djw -W 65536"},
        {"no checksums", &small_source, small_target, "-n -S none"},
        {"level 9: LZMA sections with a 64 MiB dictionary", &small_source, small_target, "-9 -S lzma"},
        {"no application header", &small_source, small_target, "-A -S none"},
    };
    for (const auto& s : shapes) {
        SCOPED_TRACE(s.name);
        const bytes delta = xdelta3_encode(dir, s.source, s.target, s.flags);
        const bytes reference = xdelta3_decode(dir, s.source, delta);
        ASSERT_EQ(s.target, reference);
        // A null source becomes an empty one, so a delta that asked for source bytes after all
        // would get none and fail.
        const outcome ours = decode(s.source ? *s.source : bytes(), delta);
        ASSERT_EQ(result::finished, ours.status) << ours.message;
        EXPECT_TRUE(ours.output == reference);
    }
}

// With chunks of 1 byte the input stops between each two neighbouring bytes, so every number,
// header and section is interrupted and resumed. The longer chunks shift those stops around.
TEST(vcdiff_decoder, gives_the_same_output_for_every_split_of_the_delta)
{
    const vyro::testing::scratch_folder dir("vcdiff");
    const bytes source = noise(40000, 8, 32);
    const bytes target = edit(source, 9);
    for (const char* secondary : {"none", "lzma", "djw", "fgk"}) {
        SCOPED_TRACE(secondary);
        const bytes delta = xdelta3_encode(dir, &source, target, std::string("-S ") + secondary + " -W 16384");
        for (std::size_t chunk = 1; chunk <= 64; ++chunk) {
            SCOPED_TRACE(chunk);
            const outcome ours = decode(source, delta, chunk);
            ASSERT_EQ(result::finished, ours.status) << ours.message;
            ASSERT_TRUE(ours.output == target);
        }
    }
}

TEST(vcdiff_decoder, decodes_fgk_deltas_like_xdelta3_over_window_sizes)
{
    // FGK code trees live on from window to window, one per section kind,
    // so the many-window cases check that each kind keeps its own tree.
    // xdelta3's encoder also advances its tree for a section it then stores
    // plain (too little saved); when a later section of that kind is
    // compressed, its own decoder refuses the delta, and ours must fail on
    // it too rather than give a wrong target.
    struct fgk_case {
        const char* name;
        std::size_t size;
        unsigned alphabet;
        std::size_t window;
        bool with_source;
        std::uint64_t seed;
        // Pins down what xdelta3 does with its own delta. If a change to noise() or edit() altered
        // the inputs, this expectation could stop holding.
        bool xdelta3_accepts;
    };
    const fgk_case cases[] = {
        {"one window, with source", 1 << 20, 200, 4 << 20, true, 21, true},
        {"16 KiB windows, with source", 512 << 10, 200, 16 << 10, true, 23, true},
        {"256 KiB windows, with source", 1 << 20, 256, 256 << 10, true, 25, true},
        {"1 MiB windows, with source", 5 << 19, 200, 1 << 20, true, 27, true},
        {"64 KiB windows, small alphabet, with source", 512 << 10, 16, 64 << 10, true, 29, true},
        {"one window, no source", 1 << 20, 200, 4 << 20, false, 31, true},
        {"16 KiB windows, no source", 512 << 10, 200, 16 << 10, false, 33, true},
        {"1 MiB windows over 4 MiB, no source", 4 << 20, 256, 1 << 20, false, 35, true},
        {"instruction sections stored plain, then one compressed", 3 << 19, 64, 1 << 20, false, 37, false},
    };
    const vyro::testing::scratch_folder dir("vcdiff");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes source = noise(c.size, c.seed, c.alphabet);
        const bytes target = edit(source, c.seed + 1);
        const bytes* used = c.with_source ? &source : nullptr;
        const bytes delta = xdelta3_encode(dir, used, target, "-S fgk -W " + std::to_string(c.window));
        bytes reference;
        // Accepting means both a clean exit and the right bytes; a wrong target with exit status 0
        // counts as a refusal.
        const bool accepted = xdelta3_decodes(dir, used, delta, reference) && reference == target;
        ASSERT_EQ(c.xdelta3_accepts, accepted);
        decoder_options checked;
        // Makes a wrongly decoded window show up as a failure instead of as finished output.
        checked.verify_checksums = true;
        const outcome ours = decode(c.with_source ? source : bytes(), delta, 16384, checked);
        // A refused delta has to fail here for the same reason, in the secondary decoder, not
        // merely somewhere.
        if (!accepted) {
            EXPECT_TRUE(vyro::vcdiff::is_failure(ours.status)) << vyro::vcdiff::result_name(ours.status);
            EXPECT_NE(std::string::npos, ours.message.find("secondary decoder")) << ours.message;
            continue;
        }
        ASSERT_EQ(result::finished, ours.status) << ours.message;
        EXPECT_TRUE(ours.output == reference);
        // Rounds up, because a last partial window counts too: 1000000 bytes in windows of 16384
        // fill 61 and leave 576, which makes 62.
        EXPECT_EQ((target.size() + c.window - 1) / c.window, ours.windows);
    }
}

TEST(vcdiff_decoder, asks_for_each_source_copy_once_in_the_order_of_the_target)
{
    // Target: the source's last block first, then its first block.
    const bytes source = noise(5 * 16384 + 123, 10);
    bytes target(source.end() - 2000, source.end());
    target.insert(target.end(), source.begin(), source.begin() + 3000);
    const vyro::testing::scratch_folder dir("vcdiff");
    const bytes delta = xdelta3_encode(dir, &source, target, "-S none");
    const outcome ours = decode(source, delta);
    ASSERT_EQ(result::finished, ours.status) << ours.message;
    EXPECT_TRUE(ours.output == target);
    // The source has 82043 bytes, so the first copy starts at 80043. It runs across the 16384-byte
    // boundary at 81920 and must still come as one request.
    const std::vector<std::pair<std::uint64_t, std::size_t>> expected = {{source.size() - 2000, 2000}, {0, 3000}};
    EXPECT_EQ(expected, ours.requests);
}

// ---------------------------------------------------------------------------
// Hand-made deltas: what xdelta3 never writes

TEST(vcdiff_decoder, hands_out_long_windows_in_pieces_as_they_are_built)
{
    // One 5 MiB window: a 2 MiB copy of the source, edits, and a stretch
    // that repeats earlier target bytes (copies reaching back across pieces
    // already handed out).
    const bytes source = noise(3 << 20, 40);
    bytes target(source.begin(), source.begin() + (2 << 20));
    const bytes edited = edit(source, 41);
    target.insert(target.end(), edited.begin(), edited.end());
    target.insert(target.end(), target.begin() + 100000, target.begin() + 400000);
    const vyro::testing::scratch_folder dir("vcdiff");
    const bytes delta = xdelta3_encode(dir, &source, target, "-S none -W 8388608");
    bytes wrong_source = source;
    // Changes one bit inside the 2 MiB that the target copies from the start of the source. The
    // delta still decodes step by step, but the result no longer matches the checksum.
    wrong_source[1000] ^= 1;

    // Size 0 stands for no splitting: the whole window then comes as one piece.
    for (const std::size_t piece : {std::size_t(0), std::size_t(1), std::size_t(4096), std::size_t(256 << 10)}) {
        SCOPED_TRACE(piece);
        decoder_options options;
        options.output_piece_size = piece;
        options.verify_checksums = true;
        const outcome ours = decode(source, delta, 16384, options);
        ASSERT_EQ(result::finished, ours.status) << ours.message;
        EXPECT_TRUE(ours.output == target);
        // The 8 MiB window setting is larger than this target, so one window has to hold it all.
        ASSERT_EQ(1u, ours.window_ends.size());
        if (piece == 0) {
            EXPECT_EQ(std::vector<std::size_t>{target.size()}, ours.pieces);
            EXPECT_EQ(2u << 20, ours.requests.front().second) << "a whole copy in one request";
        } else {
            // A piece may grow past the requested size, and the bound allows 65536 bytes for that.
            // With 4096 requested, a target of 5242880 bytes must come in at least 75 pieces.
            EXPECT_GE(ours.pieces.size(), target.size() / (piece + 65536));
            // The last piece is left out, as it carries whatever remains. Writing i + 1 on the
            // left keeps the unsigned count from wrapping when there are no pieces.
            for (std::size_t i = 0; i + 1 < ours.pieces.size(); ++i)
                EXPECT_GE(ours.pieces[i], piece) << "piece " << i << " went out early";
            // Source copies are split along with the output: with a piece size of 1, the first 2
            // MiB copy alone takes 2097152 requests.
            for (const auto& request : ours.requests)
                EXPECT_LE(request.second, piece);
        }
        // A wrong source is caught by the window's checksum even though most
        // of the window went out before its end.
        const outcome wrong = decode(wrong_source, delta, 16384, options);
        EXPECT_EQ(result::invalid_input, wrong.status);
        EXPECT_NE(std::string::npos, wrong.message.find("checksum mismatch")) << wrong.message;
    }
}

TEST(vcdiff_decoder, copies_from_the_previous_target_window)
{
    // Window 0: ADD "hello world". Window 1 (VCD_TARGET on [6, 11)):
    // COPY 5 from the segment ("world"), then RUN 3 of '!'.
    delta_builder b;
    // Header indicator 0: no secondary compressor, no custom code table and no application header.
    b.byte(0);
    // In the default code table an ADD of 1 to 17 bytes has the opcode size + 1, so 12 adds the 11
    // bytes of "hello world".
    b.window(0, 0, 0, 11, text("hello world"), {12}, {});
    // COPY size 0 (explicit) mode 0 = opcode 19; RUN = opcode 0.
    b.window(0x02, 5, 6, 8, text("!"), {19, 5, 0, 3}, {0});
    // The second window makes 5 + 3 = 8 bytes, its declared length. Address 0 means the start of
    // the segment, not of the target file.
    const outcome ours = decode({}, b.out);
    ASSERT_EQ(result::finished, ours.status) << ours.message;
    EXPECT_EQ(text("hello worldworld!!!"), ours.output);
}

TEST(vcdiff_decoder, refuses_a_target_segment_outside_the_previous_window)
{
    delta_builder b;
    b.byte(0);
    b.window(0, 0, 0, 4, text("abcd"), {5}, {});
    b.window(0, 0, 0, 4, text("efgh"), {5}, {});
    // The window just before covers [4, 8) of the target, so this segment lies too far back. The
    // expected result is "unsupported" rather than "invalid" because the format itself permits it.
    b.window(0x02, 2, 1, 2, {}, {19, 2}, {0});  // [1, 3) lies in window 0
    const outcome ours = decode({}, b.out);
    EXPECT_EQ(result::unsupported, ours.status);
    EXPECT_NE(std::string::npos, ours.message.find("VCD_TARGET")) << ours.message;
    // The refusal does not take back the two windows that were finished before it.
    EXPECT_EQ(text("abcdefgh"), ours.output);
}

TEST(vcdiff_decoder, overlapping_copies_repeat_the_pattern)
{
    // ADD "ab", then COPY 7 from target address 0 (HERE mode, 2 back).
    delta_builder b;
    b.byte(0);
    // Opcode 3 adds 2 bytes. COPY opcodes come in groups of 16 per address mode from 19 on, so 35
    // is the explicit-size COPY of mode 1, HERE. At position 2, going 2 back gives address 0. The
    // copy reads bytes it has itself just written, so it must run forward byte by byte.
    b.window(0, 0, 0, 9, text("ab"), {3, 35, 7}, {2});
    const outcome ours = decode({}, b.out);
    ASSERT_EQ(result::finished, ours.status) << ours.message;
    EXPECT_EQ(text("ababababa"), ours.output);
}

TEST(vcdiff_decoder, checksums_are_read_and_checked_only_on_request)
{
    delta_builder b;
    b.byte(0);
    b.window(0x04, 0, 0, 3, text("abc"), {4}, {});  // carries Adler-32 1, wrong for "abc"
    // Even unchecked, the four checksum bytes have to be stepped over, or "abc" would be read from
    // the wrong place.
    const outcome lenient = decode({}, b.out);
    ASSERT_EQ(result::finished, lenient.status) << lenient.message;
    EXPECT_EQ(text("abc"), lenient.output);

    decoder_options strict;
    strict.verify_checksums = true;
    const outcome checked = decode({}, b.out, 16384, strict);
    EXPECT_EQ(result::invalid_input, checked.status);
    EXPECT_NE(std::string::npos, checked.message.find("checksum mismatch")) << checked.message;
}

TEST(vcdiff_decoder, decodes_hand_made_fgk_sections_and_refuses_broken_ones)
{
    // Each window adds the whole of its FGK-coded data section. Bits run
    // from the least significant of each byte. The first byte ever is its
    // rank among the 256 unseen bytes, 8 bits most significant first: 'A'
    // (65) is 0x82. Then the root has the unseen leaf on its left and 'A' on
    // its right: 'A' again is the bit 1; 'B' is the bit 0 and its rank among
    // the 255 bytes still unseen (65 again, as 'A' is gone) in 8 bits.
    struct section {
        // Number of bytes after decompression, which the test writes in front of the coded bits.
        std::size_t size;
        bytes bits;
    };
    struct fgk_case {
        const char* name;
        std::vector<section> windows;
        result expected;
        // The decoded text when success is expected, otherwise a part of the error message.
        const char* output_or_message;
    };
    // In "AB", a 0 bit followed by rank 65 as 01000001 fills the bytes 0x04 0x01. In the 0xfe 0x01
    // case the rank is 255, though only 0 to 254 are left, and the last unseen byte is taken. In
    // the final case 0x82 starts with a 0 bit, the path to the unseen leaf, and the 7 bits after
    // it are too few for a rank.
    const fgk_case cases[] = {
        {"first byte: its rank alone", {{1, {0x82}}}, result::finished, "A"},
        {"a byte seen before: its path", {{2, {0x82, 0x01}}}, result::finished, "AA"},
        {"a new byte: path to the unseen leaf, then its rank", {{2, {0x82, 0x04, 0x01}}}, result::finished, "AB"},
        {"the tree carries over to the next window", {{1, {0x82}}, {1, {0x01}}}, result::finished, "AA"},
        {"a rank past the unseen bytes names the last", {{2, {0x82, 0xfe, 0x01}}}, result::finished, "A\xff"},
        {"no bits", {{1, {}}}, result::invalid_input, "end of input"},
        {"section cut before its last code", {{2, {0x82}}}, result::invalid_input, "end of input"},
        {"a byte after the last code", {{1, {0x82, 0x00}}}, result::invalid_input, "unused input"},
        {"padding bits set after the last code", {{2, {0x82, 0x03}}}, result::invalid_input, "garbage"},
        {"second window's tree is not a fresh one",
         {{1, {0x82}}, {1, {0x82}}},
         result::invalid_input,
         "data section of window 1: secondary decoder end of input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delta_builder b;
        b.byte(0x01).byte(16);  // secondary compression: FGK
        for (const auto& w : c.windows) {
            bytes data = delta_builder().varint(w.size).out;
            data.erase(data.begin(), data.begin() + 4);  // no file header
            data.insert(data.end(), w.bits.begin(), w.bits.end());
            // The opcode is an ADD of the whole section, which works for sizes from 1 to 17. The
            // delta indicator 0x01 marks the data section alone as compressed; the instructions
            // stay plain.
            b.window(0, 0, 0, w.size, data, {static_cast<std::uint8_t>(w.size + 1)}, {}, 0x01);
        }
        const outcome ours = decode({}, b.out);
        EXPECT_EQ(c.expected, ours.status) << ours.message;
        if (c.expected == result::finished)
            EXPECT_EQ(text(c.output_or_message), ours.output);
        else
            EXPECT_NE(std::string::npos, ours.message.find(c.output_or_message)) << ours.message;
    }
}

// ---------------------------------------------------------------------------
// Bad deltas

TEST(vcdiff_decoder, reports_bad_deltas_by_name)
{
    struct bad {
        const char* name;
        bytes delta;
        result expected;
        const char* text;
    };
    // Builds a file of a plain header and a single window, so each case below differs only in the
    // part it gets wrong.
    const auto window_of = [](std::uint8_t indicator, std::uint64_t cl, std::uint64_t co, std::uint64_t tl,
                              const bytes& data, const bytes& inst, const bytes& addr) {
        delta_builder b;
        b.byte(0);
        b.window(indicator, cl, co, tl, data, inst, addr);
        return b.out;
    };
    bytes bad_length = window_of(0, 0, 0, 3, text("abc"), {4}, {});
    // Index 6 follows four bytes of magic and version, the header indicator and the window
    // indicator. It goes from 9 to 10 while the sections still add up to 9.
    bad_length[6] += 1;  // encoding length no longer matches
    delta_builder huge;
    // Stops right after a target length of 67108865, one byte over 64 MiB. The expected result is
    // the limit and not truncation, so the length must be refused as soon as it is read.
    huge.byte(0).byte(0).varint(100).varint((64u << 20) + 1);

    // Opcodes 20 to 23 copy 4 to 7 bytes in mode 0. In the crossing case, 7 bytes from address 5
    // would end at 12, past a segment of 10; in the case before it, nothing exists yet at address
    // 0 to copy.
    const bad cases[] = {
        {"empty file", {}, result::truncated, "ends inside"},
        {"not VCDIFF", text("hello, world"), result::invalid_input, "not a VCDIFF"},
        {"version 1", {0xd6, 0xc3, 0xc4, 0x01, 0x00}, result::unsupported, "version"},
        {"unknown header bits", {0xd6, 0xc3, 0xc4, 0x00, 0x08}, result::invalid_input, "header indicator"},
        {"unknown secondary", {0xd6, 0xc3, 0xc4, 0x00, 0x01, 0x07}, result::invalid_input, "secondary compressor"},
        {"own code table", {0xd6, 0xc3, 0xc4, 0x00, 0x02, 0x03}, result::unsupported, "code table"},
        {"header only, cut", {0xd6, 0xc3, 0xc4, 0x00, 0x04, 0x05, 'a'}, result::truncated, "application header"},
        {"encoding length mismatch", bad_length, result::invalid_input, "encoding length"},
        {"window over 64 MiB", huge.out, result::limit_exceeded, "exceeds the limit"},
        {"copy beyond position", window_of(0, 0, 0, 4, {}, {20}, {0}), result::invalid_input, "address too large"},
        {"copy crosses the source segment", window_of(1, 10, 0, 8, {}, {23}, {5}), result::invalid_input,
         "crosses the end"},
        {"instruction overruns the window", window_of(0, 0, 0, 2, text("abc"), {4}, {}), result::invalid_input,
         "overruns"},
        {"window shorter than declared", window_of(0, 0, 0, 5, text("abc"), {4}, {}), result::invalid_input,
         "wrong window length"},
        {"data left over", window_of(0, 0, 0, 3, text("abcd"), {4}, {}), result::invalid_input, "extra data"},
        {"add without data", window_of(0, 0, 0, 3, text("ab"), {4}, {}), result::invalid_input, "underflow"},
        {"source segment without source", window_of(1, 4, 0, 4, {}, {20}, {0}), result::invalid_input,
         "source file too short"},
        {"delta indicator without secondary",
         [] {
             delta_builder b;
             b.byte(0).byte(0).varint(6).varint(0).byte(1).varint(0).varint(0).varint(0);
             return b.out;
         }(),
         result::invalid_input, "delta indicator"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The source is empty in each case, which is what makes the case with a source segment run
        // short.
        const outcome ours = decode({}, c.delta);
        EXPECT_EQ(c.expected, ours.status) << ours.message;
        EXPECT_NE(std::string::npos, ours.message.find(c.text)) << ours.message;
    }
}

TEST(vcdiff_decoder, every_cut_and_every_flipped_byte_ends_in_a_result)
{
    const vyro::testing::scratch_folder dir("vcdiff");
    const bytes source = noise(30000, 12, 64);
    const bytes target = edit(source, 13);
    for (const char* secondary : {"none", "lzma", "djw", "fgk"}) {
        SCOPED_TRACE(secondary);
        const bytes delta = xdelta3_encode(dir, &source, target, std::string("-S ") + secondary + " -W 16384");
        // The step grows with the position: each of the first 64 cuts is tried, then every second
        // one, and so on. Headers are covered densely while the number of decodes stays small.
        for (std::size_t cut = 0; cut < delta.size(); cut += 1 + cut / 64) {
            const outcome ours = decode(source, bytes(delta.begin(), delta.begin() + cut), 4096);
            // A cut between windows is a valid, shorter delta; any other cut fails.
            if (ours.status == result::finished) {
                // Has to come before the comparison below, which would otherwise read past the end
                // of the target if the output were longer.
                ASSERT_LT(ours.output.size(), target.size()) << "cut at " << cut;
                ASSERT_TRUE(std::equal(ours.output.begin(), ours.output.end(), target.begin())) << "cut at " << cut;
            } else {
                ASSERT_TRUE(vyro::vcdiff::is_failure(ours.status)) << "cut at " << cut;
            }
        }
        for (std::size_t at = 0; at < delta.size(); at += 1 + at / 32) {
            bytes broken = delta;
            // Flips four of the eight bits, so the byte is certain to differ.
            broken[at] ^= 0x55;
            const outcome ours = decode(source, broken, 4096);
            // Finishing is allowed, since checksums are not verified by default and a changed
            // literal byte simply gives a different target. What is required is that a failure
            // comes with a message.
            if (ours.status != result::finished) {
                EXPECT_FALSE(ours.message.empty()) << "flip at " << at;
            }
        }
    }
}

TEST(vcdiff_decoder, a_shorter_source_than_the_delta_was_made_for_fails)
{
    const vyro::testing::scratch_folder dir("vcdiff");
    const bytes source = noise(200000, 14);
    const bytes target = edit(source, 15);
    const bytes delta = xdelta3_encode(dir, &source, target, "-S lzma");
    // Copies that reach past byte 100000 get fewer bytes than they asked for, and the decoder must
    // report that instead of filling the gap.
    const outcome ours = decode(bytes(source.begin(), source.begin() + 100000), delta);
    EXPECT_EQ(result::invalid_input, ours.status);
    EXPECT_NE(std::string::npos, ours.message.find("source file too short")) << ours.message;
}

TEST(vcdiff_decoder, protocol_misuse_is_a_failure_not_a_crash)
{
    // Each kind of misuse gets a decoder of its own, so that no failure is left over from the one
    // before. The error is observed through the next decode() call.
    decoder d;
    const bytes delta = delta_builder().byte(0).out;
    d.feed(delta.data(), delta.size());
    d.feed(delta.data(), delta.size());  // before the first was used
    EXPECT_EQ(result::misuse, d.decode());

    decoder e;
    // No output was ready, so there was nothing to consume.
    e.consume_output();
    EXPECT_EQ(result::misuse, e.decode());

    decoder f;
    f.source_copied(0);  // nothing was asked for
    EXPECT_EQ(result::misuse, f.decode());
}

}  // namespace
