// RapidJSON's iterative SAX reader behind token_handler.
//
// Why RapidJSON's reader, not nlohmann/json's: a client's text is read
// straight into its message, so the reader must hold no document; this one
// recurses on nothing, tells the offset it has reached (a member's value can
// be found again and read on its own), keeps a token in one buffer of an
// allocator of ours (nlohmann's lexer keeps two copies of a string, and its
// errors quote the whole token), and lets an exception pass with the reader
// whole.
//
// Built without UBSan's pointer-overflow check (CMakeLists.txt): Debian's
// RapidJSON 1.1.0 adds to its stack's null pointer before its first block
// (internal/stack.h, Reserve), a fault fixed in later releases.
#include "json_tokens.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

// Token lengths as wide as the text: a string may be as long as the input.
#define RAPIDJSON_NO_SIZETYPEDEFINE
namespace rapidjson {
typedef ::std::size_t SizeType;
}
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace vyro::util::protobuf::detail {

namespace {

// RapidJSON's allocator concept, counted: each block carries its size and
// its meter ahead of it (Free is static in the concept).
class counted_allocator {
public:
    [[maybe_unused]] static const bool kNeedFree = true;

    counted_allocator() = default;
    explicit counted_allocator(read_meter* meter) : m_meter(meter) {}

    void* Malloc(std::size_t size)
    {
        if (size == 0)
            return nullptr;
        return _take(size);
    }
    void* Realloc(void* original, std::size_t original_size, std::size_t new_size)
    {
        if (new_size == 0) {
            Free(original);
            return nullptr;
        }
        void* block = _take(new_size);
        if (original != nullptr) {
            std::memcpy(block, original, original_size < new_size ? original_size : new_size);
            Free(original);
        }
        return block;
    }
    static void Free(void* block) noexcept
    {
        if (block == nullptr)
            return;
        auto* head = static_cast<header*>(block) - 1;
        if (head->meter != nullptr)
            head->meter->release(head->size + sizeof(header));
        std::free(head);
    }

private:
    struct alignas(16) header {
        read_meter* meter;
        std::size_t size;
    };
    void* _take(std::size_t size)
    {
        if (size > SIZE_MAX - sizeof(header))
            throw std::bad_alloc();
        if (m_meter != nullptr)
            m_meter->charge(size + sizeof(header));
        auto* head = static_cast<header*>(std::malloc(size + sizeof(header)));
        if (head == nullptr) {
            if (m_meter != nullptr)
                m_meter->release(size + sizeof(header));
            throw std::bad_alloc();
        }
        head->meter = m_meter;
        head->size = size;
        return head + 1;
    }
    read_meter* m_meter = nullptr;
};

using token_reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, counted_allocator>;

constexpr unsigned token_flags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag;

// Whether a decoded string holds a surrogate code point (from a lone \uDC00
// ... \uDFFF escape, which RapidJSON writes out as three bytes): not UTF-8.
bool holds_surrogate(std::string_view text)
{
    for (std::size_t at = text.find('\xed'); at != std::string_view::npos && at + 1 < text.size();
         at = text.find('\xed', at + 1))
        if (static_cast<unsigned char>(text[at + 1]) >= 0xa0)
            return true;
    return false;
}

// RapidJSON's handler concept over a token_handler.
class adapter {
public:
    explicit adapter(token_handler& handler) : m_handler(handler) {}

    bool Null() { return m_handler.null(); }
    bool Bool(bool value) { return m_handler.boolean(value); }
    // Numbers come as text (token_flags).
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(std::int64_t) { return false; }
    bool Uint64(std::uint64_t) { return false; }
    bool Double(double) { return false; }
    bool RawNumber(const char* text, std::size_t length, bool) { return m_handler.number({text, length}); }
    bool String(const char* text, std::size_t length, bool)
    {
        const std::string_view value(text, length);
        if (holds_surrogate(value))
            return _lone_surrogate();
        return m_handler.string(value);
    }
    bool StartObject() { return m_handler.start_object(); }
    bool Key(const char* text, std::size_t length, bool)
    {
        const std::string_view value(text, length);
        if (holds_surrogate(value))
            return _lone_surrogate();
        return m_handler.key(value);
    }
    bool EndObject(std::size_t) { return m_handler.end_object(); }
    bool StartArray() { return m_handler.start_array(); }
    bool EndArray(std::size_t) { return m_handler.end_array(); }

    bool lone_surrogate() const { return m_lone_surrogate; }

private:
    bool _lone_surrogate()
    {
        m_lone_surrogate = true;
        return false;
    }
    token_handler& m_handler;
    bool m_lone_surrogate = false;
};

}  // namespace

// Gives the reader's cursor to the handler while the read runs.
struct token_reading {
    token_reading(token_handler& handler, const rapidjson::MemoryStream& stream) : m_handler(handler)
    {
        handler.m_position = &stream.src_;
        handler.m_begin = stream.begin_;
    }
    ~token_reading()
    {
        m_handler.m_last_offset = m_handler.offset();
        m_handler.m_position = nullptr;
        m_handler.m_begin = nullptr;
    }
    token_handler& m_handler;
};

token_result read_tokens(std::string_view text, token_handler& handler, read_meter* meter, bool first_value_only)
{
    counted_allocator allocator(meter);
    token_reader reader(&allocator, 256);
    rapidjson::MemoryStream stream(text.data(), text.size());
    adapter events(handler);
    rapidjson::ParseResult parsed;
    {
        const token_reading reading(handler, stream);
        parsed = first_value_only ? reader.Parse<token_flags | rapidjson::kParseStopWhenDoneFlag>(stream, events)
                                  : reader.Parse<token_flags>(stream, events);
    }
    token_result result;
    result.offset = stream.Tell();
    if (!parsed.IsError()) {
        result.ok = true;
        return result;
    }
    result.offset = parsed.Offset();
    if (events.lone_surrogate()) {
        result.error =
            "a string with a lone surrogate escape, not UTF-8 (before byte " + std::to_string(stream.Tell()) + ")";
        return result;
    }
    if (parsed.Code() == rapidjson::kParseErrorTermination) {
        result.stopped = true;
        return result;
    }
    result.error =
        std::string(rapidjson::GetParseError_En(parsed.Code())) + " (at byte " + std::to_string(parsed.Offset()) + ")";
    return result;
}

std::string_view json_text(std::string_view text)
{
    if (text.substr(0, 3) == "\xef\xbb\xbf")
        text.remove_prefix(3);
    const auto nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

}  // namespace vyro::util::protobuf::detail
