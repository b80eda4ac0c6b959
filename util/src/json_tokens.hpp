#pragma once
// JSON text read as a stream of tokens handed to a handler, the reader's
// buffers in memory the caller counts.
//
// Strict JSON, as nlohmann/json reads it: one value, no comments, no NaN, no
// trailing commas, strings of valid UTF-8 without a lone surrogate; a
// leading byte-order mark is skipped; the text ends at its first NUL byte.
// Numbers come as their text (json_scalar::from_number classifies them).
// Nothing recurses: any depth costs a stack in the counted memory, none on
// the thread's.
//
// No state of its own besides what is handed in: any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace vyro::util::protobuf::detail {

// The memory a read holds, counted where it is taken. charge() may throw
// (std::bad_alloc, or the caller's own exception for a read out of room);
// nothing is then taken.
class read_meter {
public:
    virtual ~read_meter() = default;
    virtual void charge(std::size_t bytes) = 0;
    virtual void release(std::size_t bytes) noexcept = 0;
};

// The events of one value. Each returns false to stop the read (the handler
// then knows why). A string's and a number's text is followed in memory by
// a NUL byte, and lives until the call returns.
class token_handler {
public:
    virtual ~token_handler() = default;
    virtual bool null() = 0;
    virtual bool boolean(bool value) = 0;
    virtual bool number(std::string_view text) = 0;
    virtual bool string(std::string_view text) = 0;
    virtual bool start_object() = 0;
    virtual bool key(std::string_view text) = 0;
    virtual bool end_object() = 0;
    virtual bool start_array() = 0;
    virtual bool end_array() = 0;

    // During an event: the offset in the text read of the next byte the
    // reader takes. At a key, just past its closing quote; at the start of
    // an object or array, its bracket or just past it.
    // After the read (ended or thrown through), where it was last.
    std::size_t offset() const
    {
        return m_position != nullptr ? static_cast<std::size_t>(*m_position - m_begin) : m_last_offset;
    }

private:
    friend struct token_reading;
    const char* const* m_position = nullptr;
    const char* m_begin = nullptr;
    std::size_t m_last_offset = 0;
};

struct token_result {
    // The reader reached the value's end (a handler's false is no error of
    // the text's: `error` is then empty).
    bool ok = false;
    bool stopped = false;
    // Why the text is no JSON, naming the byte's offset, never the text.
    std::string error;
    std::size_t offset = 0;
};

// Reads the text's one value (with `first_value_only`, the first value and
// nothing after it) into `handler`. Throws what `meter` or the handler
// throws, and std::bad_alloc.
token_result read_tokens(std::string_view text, token_handler& handler, read_meter* meter, bool first_value_only);

// The text as it is read: up to its first NUL, after a leading byte-order
// mark.
std::string_view json_text(std::string_view text);

}  // namespace vyro::util::protobuf::detail
