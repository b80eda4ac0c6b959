/*
 * Drives the decoder as a resumable state machine: decode() runs steps until one has something to
 * report, and the caller answers by feeding input, consuming output or copying source bytes before
 * calling again. All calls share one impl, whose state decides which answers are acceptable. An
 * answer that does not fit becomes a misuse failure, and a failure is final: later decode() calls
 * return the same error.
 */
#include "vyro/vcdiff/decoder.hpp"

#include <new>

#include "decoder_impl.hpp"

namespace vyro::vcdiff {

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

result decoder::impl::step()
{
    for (;;) {
        std::optional<result> r;
        // Must come before the range tests, since failed is the last enumerator and would
        // otherwise reach decode_window().
        if (st == state::failed)
            return error;
        // These comparisons depend on the declaration order of state, so a new state has to be
        // placed within its own phase.
        if (st < state::window_indicator)
            r = read_file_header();
        else if (st < state::sections)
            r = read_window_header();
        else
            r = decode_window();
        // An empty optional means progress without anything to report, so the loop goes on with
        // whatever state is now set.
        if (r)
            return *r;
    }
}

decoder::decoder(const decoder_options& options) : m_impl(std::make_unique<impl>(options)) {}

// Defined here because destroying m_impl needs the complete impl type.
decoder::~decoder() = default;

void decoder::feed(const void* data, std::size_t size)
{
    impl& d = *m_impl;
    if (d.st == impl::state::failed)
        return;
    // Replacing the pointer while bytes remain would lose them, so each block must be used up
    // first.
    if (d.in_left != 0 || d.flushed) {
        d.set_failure(result::misuse, d.flushed ? "input fed after the end of the delta"
                                                : "input fed before the previous input was used");
        return;
    }
    // Only the pointer is stored, so the caller's buffer must stay valid while decoding uses it.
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
    // A piece in mid-window resumes emit, while the window's last output moves on to finish. After
    // a failure the call does nothing, which keeps the first error and message.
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
    // Points straight into the target window at the write position, so the caller's copy needs no
    // second move.
    return m_impl->source_wanted ? m_impl->target.data() + m_impl->out_pos : nullptr;
}

void decoder::source_copied(std::size_t size)
{
    impl& d = *m_impl;
    if (d.st == impl::state::failed)
        return;
    // A smaller count than requested is accepted and recorded; only a larger one is refused.
    if (!d.source_wanted || size > d.source_size) {
        d.set_failure(result::misuse, "source copy does not answer the request");
        return;
    }
    // Withdraws the request, so the source accessors return zero or null and a second answer
    // counts as misuse.
    d.source_wanted = false;
    d.source_answered = true;
    d.source_got = size;
}

const std::string& decoder::message() const { return m_impl->message; }

std::uint64_t decoder::total_in() const { return m_impl->total_in; }

std::uint64_t decoder::total_out() const { return m_impl->total_out; }

std::uint64_t decoder::window_count() const { return m_impl->windows; }

}  // namespace vyro::vcdiff
