#pragma once
// The decoder's state between calls, shared by its source files:
// decoder.cpp (the public calls and the step loop), window_header.cpp (the
// input it takes, the file header and each window's header) and
// window_target.cpp (a window's sections, the target built from them and
// the pieces handed out). The state machine runs on the caller's thread
// only; a failure anywhere inside a step is a detail::failure that
// decoder::decode() turns into its result.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "code_table.hpp"
#include "detail.hpp"
#include "secondary.hpp"
#include "vyro/vcdiff/decoder.hpp"

namespace vyro::vcdiff {

// Window indicator bits.
inline constexpr std::uint8_t vcd_source = 0x01;
inline constexpr std::uint8_t vcd_target = 0x02;
inline constexpr std::uint8_t vcd_adler32 = 0x04;  // xdelta3's extension

inline const char* const section_names[3] = {"data", "instruction", "address"};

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
    detail::cursor data, inst, addr;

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
    std::optional<result> read_window_indicator();
    std::optional<result> read_section_lengths();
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

}  // namespace vyro::vcdiff
