#include "vyro/util/protobuf_json_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "json_scalars.hpp"
#include "json_tokens.hpp"
#include "protobuf_any_payload.hpp"
#include "protobuf_json_well_known.hpp"
#include "protobuf_memory_costs.hpp"

namespace vyro::util::protobuf {

namespace {

namespace gp = google::protobuf;
using field_t = gp::FieldDescriptor;
using detail::json_scalar;

// The library's JSON parser refuses a document whose objects nest deeper
// than this (arrays do not count; members the type does not know do).
constexpr int max_depth = 100;
// Arrays in arrays are followed this deep at most (the library reads any
// depth, but its parser recurses).
constexpr int max_array_depth = 1000;
// An Any's payload is looked over once more for its "@type" before it is
// read: at most this many Anys inside one another.
constexpr std::size_t max_any_depth = 8;
// A refusal names at most this many levels of its member's path.
constexpr std::size_t shown_levels = 8;

// The room said no: caught at the top of the read.
struct out_of_room {};

// --- what a read holds ----------------------------------------------------------

// Counts what the read holds and asks the room for more in steps of a
// quarter (64 KiB at least), so that a long read asks a few dozen times.
class room_meter final : public detail::read_meter {
public:
    explicit room_meter(vyro::util::memory_room* room) : m_room(room) {}

    void charge(std::size_t bytes) override
    {
        const std::size_t held = m_held > std::numeric_limits<std::size_t>::max() - bytes
                                     ? std::numeric_limits<std::size_t>::max()
                                     : m_held + bytes;
        if (held > m_granted)
            _ask(held);
        m_held = held;
        m_peak = std::max(m_peak, m_held);
    }
    void release(std::size_t bytes) noexcept override { m_held -= std::min(bytes, m_held); }

    std::size_t held() const { return m_held; }
    std::size_t peak() const { return m_peak; }

private:
    void _ask(std::size_t held)
    {
        if (m_room == nullptr) {
            m_granted = std::numeric_limits<std::size_t>::max();
            return;
        }
        // A quarter more than it holds, so that a read asks a few dozen
        // times however long; where the room has less, what it holds is
        // enough (a room sized for a shape's measured cost is not
        // overshot by the step).
        const std::size_t step = std::max<std::size_t>(held / 4, 4 * 1024);
        const std::size_t wanted = held > std::numeric_limits<std::size_t>::max() - step ? held : held + step;
        if (m_room->grow_to(wanted)) {
            m_granted = wanted;
            return;
        }
        if (wanted == held || !m_room->grow_to(held))
            throw out_of_room{};
        m_granted = held;
    }

    vyro::util::memory_room* const m_room;
    std::size_t m_held = 0;
    std::size_t m_peak = 0;
    std::size_t m_granted = 0;
};

// What the message takes for what is added to it: protobuf_memory_costs.hpp.
using costs::block_overhead;
using costs::first_array;
using costs::text_cost;
// A key in the index of a map being read: its node, its bucket, the table
// doubling.
constexpr std::size_t map_index_cost = 96;

std::size_t slot_cost(const field_t& field) { return costs::element_slots(field); }

// --- the well-known types -------------------------------------------------------

enum class wkt { none, any, structure, value, list, timestamp, duration, field_mask, wrapper };

wkt kind_of(const gp::Descriptor& type)
{
    if (type.file()->package() != "google.protobuf")
        return wkt::none;
    const std::string& name = type.name();
    if (name == "Any")
        return wkt::any;
    if (name == "Struct")
        return wkt::structure;
    if (name == "Value")
        return wkt::value;
    if (name == "ListValue")
        return wkt::list;
    if (name == "Timestamp")
        return wkt::timestamp;
    if (name == "Duration")
        return wkt::duration;
    if (name == "FieldMask")
        return wkt::field_mask;
    if (name == "DoubleValue" || name == "FloatValue" || name == "Int64Value" || name == "UInt64Value" ||
        name == "Int32Value" || name == "UInt32Value" || name == "BoolValue" || name == "StringValue" ||
        name == "BytesValue")
        return wkt::wrapper;
    return wkt::none;
}

bool is_null_value_enum(const field_t& field)
{
    return field.cpp_type() == field_t::CPPTYPE_ENUM && field.enum_type()->full_name() == "google.protobuf.NullValue";
}

// Where the value of a member starts: past the blanks and the ':' after its
// key (the reader has just read the key's closing quote at `key_end`).
std::size_t value_start(std::string_view text, std::size_t key_end)
{
    std::size_t at = key_end;
    const auto blank = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
            ++at;
    };
    blank();
    if (at < text.size() && text[at] == ':')
        ++at;
    blank();
    return at;
}

// The key whose closing quote ends before `key_end`, as written in the text
// (escapes and all), for a refusal.
std::string_view key_before(std::string_view text, std::size_t key_end)
{
    if (key_end == 0 || key_end > text.size())
        return {};
    std::size_t close = key_end - 1;
    std::size_t open = close;
    while (open > 0) {
        --open;
        if (text[open] != '"')
            continue;
        std::size_t backslashes = 0;
        while (open > backslashes && text[open - 1 - backslashes] == '\\')
            ++backslashes;
        if (backslashes % 2 == 0)
            return text.substr(open + 1, close - open - 1);
    }
    return {};
}

// The message of a singular field, made when not there yet. A oneof's
// member is made first and then handed over: protobuf 3.21's reflection
// (MutableMessage) marks the member set before it makes the message, so a
// failed allocation there leaves the oneof naming whatever its slot held
// last (a message freed when the oneof was cleared, or a number), which the
// destructor then frees.
gp::Message* mutable_message(gp::Message& message, const field_t& field)
{
    const gp::Reflection& r = *message.GetReflection();
    if (field.containing_oneof() == nullptr || r.HasField(message, &field))
        return r.MutableMessage(&message, &field);
    if (gp::Arena* const arena = message.GetArena(); arena != nullptr) {
        // Of the same arena: handed over as it is.
        gp::Message* const made = r.GetMessage(message, &field).New(arena);
        r.SetAllocatedMessage(&message, made, &field);
        return made;
    }
    std::unique_ptr<gp::Message> made(r.GetMessage(message, &field).New());
    gp::Message* const held = made.get();
    r.SetAllocatedMessage(&message, made.release(), &field);
    return held;
}

// A new element of a repeated field of messages or strings. The field's
// array grows first: protobuf 3.21 makes the element, then grows the array,
// and loses the element when that fails. (Only the deprecated accessor
// reaches the array's Reserve; its replacement, RepeatedFieldRef, has none.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
gp::Message* add_message(gp::Message& message, const field_t& field)
{
    const gp::Reflection& r = *message.GetReflection();
    r.MutableRepeatedPtrField<gp::Message>(&message, &field)->Reserve(r.FieldSize(message, &field) + 1);
    return r.AddMessage(&message, &field);
}

void add_string(gp::Message& message, const field_t& field, std::string value)
{
    const gp::Reflection& r = *message.GetReflection();
    r.MutableRepeatedPtrField<std::string>(&message, &field)->Reserve(r.FieldSize(message, &field) + 1);
    r.AddString(&message, &field, std::move(value));
}
#pragma GCC diagnostic pop

// A map key of a number or a boolean (converted for `key`) as 64 bits, and
// back into an entry.
std::uint64_t bits_of(const field_t& key, const void* converted)
{
    switch (key.cpp_type()) {
    case field_t::CPPTYPE_INT32:
        return static_cast<std::uint64_t>(*static_cast<const std::int32_t*>(converted));
    case field_t::CPPTYPE_UINT32:
        return *static_cast<const std::uint32_t*>(converted);
    case field_t::CPPTYPE_INT64:
        return static_cast<std::uint64_t>(*static_cast<const std::int64_t*>(converted));
    case field_t::CPPTYPE_UINT64:
        return *static_cast<const std::uint64_t*>(converted);
    default:
        return *static_cast<const bool*>(converted) ? 1 : 0;
    }
}

void set_bits(gp::Message& entry, const field_t& key, std::uint64_t bits)
{
    const gp::Reflection& r = *entry.GetReflection();
    switch (key.cpp_type()) {
    case field_t::CPPTYPE_INT32:
        r.SetInt32(&entry, &key, static_cast<std::int32_t>(bits));
        return;
    case field_t::CPPTYPE_UINT32:
        r.SetUInt32(&entry, &key, static_cast<std::uint32_t>(bits));
        return;
    case field_t::CPPTYPE_INT64:
        r.SetInt64(&entry, &key, static_cast<std::int64_t>(bits));
        return;
    case field_t::CPPTYPE_UINT64:
        r.SetUInt64(&entry, &key, bits);
        return;
    default:
        r.SetBool(&entry, &key, bits != 0);
        return;
    }
}

// --- the "@type" of an Any, looked for ahead ------------------------------------

// The last "@type" member of the object the read starts with.
class type_finder final : public detail::token_handler {
public:
    bool null() override { return _value(false); }
    bool boolean(bool) override { return _value(false); }
    bool number(std::string_view) override { return _value(false); }
    bool string(std::string_view text) override
    {
        if (m_depth == 1 && m_expecting)
            m_type.assign(text);
        return _value(true);
    }
    bool start_object() override { return _open(); }
    bool start_array() override { return _open(); }
    bool key(std::string_view text) override
    {
        m_expecting = m_depth == 1 && text == "@type";
        if (m_expecting) {
            m_found = true;
            m_is_string = false;
            m_type.clear();
        }
        if (m_depth == 1)
            ++m_members;
        return true;
    }
    bool end_object() override { return _close(); }
    bool end_array() override { return _close(); }

    bool found() const { return m_found; }
    bool is_string() const { return m_is_string; }
    const std::string& type() const { return m_type; }
    std::size_t members() const { return m_members; }

private:
    bool _value(bool is_string)
    {
        if (m_depth == 1 && m_expecting) {
            m_is_string = is_string;
            m_expecting = false;
        }
        return true;
    }
    bool _open()
    {
        if (m_depth == 1 && m_expecting) {
            m_is_string = false;
            m_expecting = false;
        }
        ++m_depth;
        return true;
    }
    bool _close()
    {
        --m_depth;
        return true;
    }
    int m_depth = 0;
    bool m_expecting = false;
    bool m_found = false;
    bool m_is_string = false;
    std::size_t m_members = 0;
    std::string m_type;
};

// --- the reader -----------------------------------------------------------------

enum class frame_kind : std::uint8_t { message, any, repeated, map, structure, list, skip };

// One open object or array of the text, and what its values are read into.
struct frame {
    frame_kind kind = frame_kind::skip;
    // message: the message its members fill; any: the payload; repeated,
    // map: the message holding `field`; structure: the Struct; list: the
    // ListValue.
    gp::Message* message = nullptr;
    // message, any: the field of the member being read (null: not read);
    // repeated, map: the field.
    const field_t* field = nullptr;
    // map, structure: the entry of the member being read.
    gp::Message* entry = nullptr;
    // message, any: where its members' fields start in the reader's list.
    std::size_t seen_begin = 0;
    // The current member's key ends here in the text (refusals name it).
    std::size_t key_end = 0;
    // Objects holding this frame's values, itself included; arrays directly
    // inside arrays, itself included.
    int objects = 0;
    int arrays = 0;
    // A map's entries are copied again when the message first writes them
    // (its map synced from the reflection's list): what is read inside a map
    // counts once more per map around it.
    std::size_t scale = 1;
    // message, any: the member being read goes to the message itself (an
    // Any's "value" for a well-known payload).
    bool member_is_self = false;
    // map, structure: the keys in its index.
    std::size_t indexed = 0;
};

// Where the value that comes next goes.
struct destination {
    enum class kind { skip, self, field } type = kind::skip;
    gp::Message* message = nullptr;
    const field_t* field = nullptr;
    // An element of the field's own array (a nested array is flattened).
    bool in_array = false;
    // A map's value: null gives the type's default.
    bool map_value = false;
    // A member of a message frame: its entry in the reader's list of fields.
    std::size_t seen = std::numeric_limits<std::size_t>::max();
};

// A member's field as read in one object: whether it has had a value (a
// oneof's other members then refuse).
struct seen_member {
    const field_t* field;
    bool valued;
};

// An Any being read, packed when its object ends.
struct any_state {
    gp::Message* any;
    std::unique_ptr<gp::Message> payload;
    std::string type_url;
    bool well_known;
    // What the reader had charged for messages before the payload.
    std::size_t charged_before;
};

class stream_reader final : public detail::token_handler {
public:
    stream_reader(std::string_view text, const json_read_options& options, room_meter& meter)
        : m_text(text), m_options(options), m_meter(meter)
    {
    }

    // Reads the text into `target`, a fresh message: "" or why it is refused.
    std::string read(gp::Message& target)
    {
        m_root = &target;
        const detail::token_result result = detail::read_tokens(m_text, *this, &m_meter, m_options.first_value_only);
        if (!m_refusal.empty())
            return std::move(m_refusal);
        if (!result.ok) {
            m_malformed = true;
            return result.error.empty() ? "the text is no JSON" : result.error;
        }
        return {};
    }

    // How far the read has come.
    std::size_t read_offset() const { return offset(); }
    bool malformed() const { return m_malformed; }
    bool set_aside_found() const { return m_set_aside_found; }
    std::size_t set_aside_offset() const { return m_set_aside_offset; }

    bool null() override { return _scalar(json_scalar::null_value()); }
    bool boolean(bool value) override { return _scalar(json_scalar::from_bool(value)); }
    bool number(std::string_view text) override
    {
        json_scalar number;
        if (!json_scalar::from_number(text, number)) {
            m_malformed = true;
            return _refuse("the number " + detail::quoted(number) + " is out of range");
        }
        return _scalar(number);
    }
    bool string(std::string_view text) override { return _scalar(json_scalar::from_string(text)); }
    bool start_object() override;
    bool key(std::string_view text) override;
    bool end_object() override;
    bool start_array() override;
    bool end_array() override
    {
        m_frames.pop_back();
        return true;
    }

private:
    // --- refusals

    bool _refuse(std::string why)
    {
        m_refusal = _path() + std::move(why);
        return false;
    }
    // The member path of the value being read, as "member \"a\": map key
    // \"b\": ...", its first and last levels when deep.
    std::string _path() const;

    // --- memory

    // What the message takes for what is added to it; counted apart (an
    // Any's payload gives its own back once packed).
    void _charge(std::size_t bytes)
    {
        const std::size_t scale = m_frames.empty() ? 1 : m_frames.back().scale;
        const std::size_t scaled = bytes > std::numeric_limits<std::size_t>::max() / scale
                                       ? std::numeric_limits<std::size_t>::max()
                                       : bytes * scale;
        m_meter.charge(scaled);
        m_charged += scaled;
    }
    std::size_t _message_cost(const gp::Descriptor& type);
    template <typename T>
    void _reserve_one(std::vector<T>& list)
    {
        if (list.size() == list.capacity())
            m_meter.charge((list.capacity() + 1) * 2 * sizeof(T));
        list.reserve(list.size() + 1);
    }

    // --- where values go

    destination _destination() const;
    const gp::Descriptor* _message_type(const destination& to) const
    {
        return to.type == destination::kind::self ? to.message->GetDescriptor() : to.field->message_type();
    }
    // The message the value fills: the destination itself, or a new
    // element, or the field's message (made when not there yet).
    gp::Message* _materialize(const destination& to);
    // The first value of a member: a oneof's other members refuse.
    bool _valued(const destination& to);

    bool _scalar(const json_scalar& value);
    bool _self_scalar(gp::Message& message, const json_scalar& value);
    bool _field_scalar(const destination& to, const json_scalar& value);
    bool _well_known_scalar(gp::Message& message, wkt kind, const json_scalar& value);
    template <typename Store>
    bool _convert(const json_scalar& value, const field_t& field, Store&& store);
    template <typename Store>
    bool _enum(const json_scalar& value, const field_t& field, Store&& store);
    void _store(gp::Message& message, const field_t& field, bool add, const void* converted);

    bool _object_into(gp::Message& message, int objects_above);
    bool _push(frame entry);
    bool _push_any(gp::Message& any);
    bool _pack_any();

    std::string_view m_text;
    const json_read_options& m_options;
    room_meter& m_meter;
    gp::Message* m_root = nullptr;
    // What makes the Anys' payloads, one for each type met: dynamic
    // messages (protobuf_any_payload.hpp), never generated ones, which hold
    // their maps in a table that a failed allocation leaves broken for their
    // destructor (protobuf 3.21's Map records the new size before it makes
    // the table), nor of a factory of the reader's own, which cannot be
    // destroyed once building a type failed. Before the payloads, which go
    // first.
    std::vector<std::pair<const gp::Descriptor*, std::unique_ptr<any_payload>>> m_payload_types;
    std::vector<frame> m_frames;
    std::vector<seen_member> m_seen;
    std::vector<any_state> m_anys;
    // The open maps' entries by key (a key given again reuses its entry):
    // a string by its text, a number or a boolean by its value's bits.
    struct map_index {
        std::unordered_map<std::string_view, gp::Message*> by_text;
        std::unordered_map<std::uint64_t, gp::Message*> by_value;
    };
    std::vector<map_index> m_maps;
    std::size_t m_charged = 0;
    std::vector<std::pair<const gp::Descriptor*, std::size_t>> m_costs;
    std::string m_refusal;
    bool m_malformed = false;
    // The outermost object's member being read is skipped (its "@type").
    bool m_skip_member = false;
    bool m_set_aside_found = false;
    std::size_t m_set_aside_offset = 0;
};

std::string stream_reader::_path() const
{
    std::vector<std::string> levels;
    for (const frame& level : m_frames) {
        if (level.key_end == 0)
            continue;
        const bool map_like = level.kind == frame_kind::map || level.kind == frame_kind::structure;
        levels.push_back(std::string(map_like ? "map key " : "member ") +
                         detail::quoted_text(key_before(m_text, level.key_end)) + ": ");
    }
    std::string path;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (levels.size() > shown_levels && i == shown_levels / 2)
            path += "... ";
        if (levels.size() > shown_levels && i >= shown_levels / 2 && i < levels.size() - shown_levels / 2)
            continue;
        path += levels[i];
    }
    return path;
}

std::size_t stream_reader::_message_cost(const gp::Descriptor& type)
{
    for (const auto& known : m_costs)
        if (known.first == &type)
            return known.second;
    std::size_t cost = 0;
    if (type.map_key() != nullptr) {
        // A map's entry (its prototype's own size is not asked: it holds no
        // value to measure): two fields and the object, and its value's
        // message when it holds one.
        const field_t& value = *type.map_value();
        cost = 64 + block_overhead +
               (value.cpp_type() == field_t::CPPTYPE_MESSAGE ? _message_cost(*value.message_type()) : 0);
    } else {
        const gp::Message* prototype = m_root->GetReflection()->GetMessageFactory()->GetPrototype(&type);
        cost = (prototype != nullptr ? prototype->SpaceUsedLong() : 256) + block_overhead;
    }
    _reserve_one(m_costs);
    m_costs.emplace_back(&type, cost);
    return cost;
}

destination stream_reader::_destination() const
{
    destination to;
    if (m_skip_member && m_frames.size() == 1)
        return to;
    if (m_frames.empty()) {
        to.type = destination::kind::self;
        to.message = m_root;
        return to;
    }
    const frame& top = m_frames.back();
    switch (top.kind) {
    case frame_kind::message:
    case frame_kind::any:
        if (top.member_is_self) {
            to.type = destination::kind::self;
            to.message = top.message;
        } else if (top.field != nullptr) {
            to.type = destination::kind::field;
            to.message = top.message;
            to.field = top.field;
            to.seen = m_seen.size() - 1;
            // The member's entry is the last one looked up in this object.
            for (std::size_t i = top.seen_begin; i < m_seen.size(); ++i)
                if (m_seen[i].field == top.field)
                    to.seen = i;
        }
        return to;
    case frame_kind::repeated:
        to.type = destination::kind::field;
        to.message = top.message;
        to.field = top.field;
        to.in_array = true;
        return to;
    case frame_kind::map:
    case frame_kind::structure:
        to.type = destination::kind::field;
        to.message = top.entry;
        to.field = top.entry->GetDescriptor()->map_value();
        to.map_value = true;
        return to;
    case frame_kind::list:
        to.type = destination::kind::field;
        to.message = top.message;
        to.field = top.message->GetDescriptor()->field(0);
        to.in_array = true;
        return to;
    case frame_kind::skip:
        return to;
    }
    return to;
}

gp::Message* stream_reader::_materialize(const destination& to)
{
    if (to.type == destination::kind::self)
        return to.message;
    const gp::Reflection& r = *to.message->GetReflection();
    const field_t& field = *to.field;
    if (field.is_repeated()) {
        _charge(slot_cost(field) + (r.FieldSize(*to.message, &field) == 0 ? first_array : 0) +
                _message_cost(*field.message_type()));
        return add_message(*to.message, field);
    }
    if (!r.HasField(*to.message, &field))
        _charge(_message_cost(*field.message_type()));
    return mutable_message(*to.message, field);
}

bool stream_reader::_valued(const destination& to)
{
    if (to.seen == std::numeric_limits<std::size_t>::max() || m_seen[to.seen].valued)
        return true;
    const gp::OneofDescriptor* oneof = to.field->containing_oneof();
    if (oneof != nullptr)
        for (std::size_t i = m_frames.back().seen_begin; i < m_seen.size(); ++i)
            if (m_seen[i].valued && m_seen[i].field != to.field && m_seen[i].field->containing_oneof() == oneof)
                return _refuse("the oneof " + oneof->name() + " is already set");
    m_seen[to.seen].valued = true;
    return true;
}

// --- scalars

bool stream_reader::_scalar(const json_scalar& value)
{
    const destination to = _destination();
    switch (to.type) {
    case destination::kind::skip:
        return true;
    case destination::kind::self:
        return _self_scalar(*to.message, value);
    case destination::kind::field:
        return _field_scalar(to, value);
    }
    return true;
}

bool stream_reader::_self_scalar(gp::Message& message, const json_scalar& value)
{
    const gp::Descriptor& type = *message.GetDescriptor();
    switch (const wkt kind = kind_of(type)) {
    case wkt::wrapper:
    case wkt::timestamp:
    case wkt::duration:
    case wkt::field_mask:
        // The types read from a scalar take null as their default.
        if (value.type == json_scalar::kind::null)
            return true;
        return _well_known_scalar(message, kind, value);
    case wkt::value:
        return _well_known_scalar(message, kind, value);
    default:
        return _refuse("expected an object for " + type.full_name() + ", found " + detail::quoted(value));
    }
}

bool stream_reader::_field_scalar(const destination& to, const json_scalar& value)
{
    const field_t& field = *to.field;
    const bool is_message = field.cpp_type() == field_t::CPPTYPE_MESSAGE;
    if (value.type == json_scalar::kind::null) {
        // Null is a Value of its own, NullValue's one value, a map value's
        // default, or else a member left out.
        if (is_message && kind_of(*field.message_type()) == wkt::value)
            return _well_known_scalar(*_materialize(to), wkt::value, value);
        if (is_null_value_enum(field)) {
            const json_scalar zero = [] {
                json_scalar scalar;
                scalar.type = json_scalar::kind::unsigned_integer;
                scalar.text = "0";
                return scalar;
            }();
            return _valued(to) &&
                   _convert(zero, field, [&](const void* v) { _store(*to.message, field, field.is_repeated(), v); });
        }
        if (to.map_value && is_message)
            _materialize(to);
        return true;
    }
    if (!_valued(to))
        return false;
    if (field.is_map())
        return _refuse("expected an object for a map, found " + detail::quoted(value));
    if (is_message) {
        const gp::Descriptor& type = *field.message_type();
        switch (const wkt kind = kind_of(type)) {
        case wkt::value:
        case wkt::wrapper:
        case wkt::timestamp:
        case wkt::duration:
        case wkt::field_mask:
            return _well_known_scalar(*_materialize(to), kind, value);
        default:
            return _refuse("expected an object for " + type.full_name() + ", found " + detail::quoted(value));
        }
    }
    return _convert(value, field, [&](const void* v) { _store(*to.message, field, field.is_repeated(), v); });
}

bool stream_reader::_well_known_scalar(gp::Message& message, wkt kind, const json_scalar& value)
{
    const gp::Descriptor& type = *message.GetDescriptor();
    const gp::Reflection& r = *message.GetReflection();
    switch (kind) {
    case wkt::value: {
        // null_value, number_value, string_value, bool_value.
        const field_t* field = nullptr;
        switch (value.type) {
        case json_scalar::kind::null:
            field = type.FindFieldByNumber(1);
            r.SetEnumValue(&message, field, 0);
            return true;
        case json_scalar::kind::boolean:
            r.SetBool(&message, type.FindFieldByNumber(4), value.boolean);
            return true;
        case json_scalar::kind::string:
            _charge(text_cost(value.text.size()));
            r.SetString(&message, type.FindFieldByNumber(3), std::string(value.text));
            return true;
        default: {
            double number = 0;
            detail::double_from(value, number);
            r.SetDouble(&message, type.FindFieldByNumber(2), number);
            return true;
        }
        }
    }
    case wkt::wrapper: {
        const field_t& field = *type.FindFieldByNumber(1);
        if (value.type == json_scalar::kind::null)
            return _refuse("cannot read null as " + type.full_name());
        return _convert(value, field, [&](const void* v) { _store(message, field, false, v); });
    }
    case wkt::timestamp:
    case wkt::duration: {
        if (value.type != json_scalar::kind::string)
            return _refuse("expected a string for " + type.full_name() + ", found " + detail::quoted(value));
        std::int64_t seconds = 0;
        std::int32_t nanos = 0;
        const bool read = kind == wkt::timestamp ? well_known::timestamp_from_text(value.text, seconds, nanos)
                                                 : well_known::duration_from_text(value.text, seconds, nanos);
        if (!read)
            return _refuse("cannot read " + detail::quoted(value) + " as " + type.full_name());
        r.SetInt64(&message, type.FindFieldByNumber(1), seconds);
        r.SetInt32(&message, type.FindFieldByNumber(2), nanos);
        return true;
    }
    case wkt::field_mask: {
        if (value.type != json_scalar::kind::string)
            return _refuse("expected a string for " + type.full_name() + ", found " + detail::quoted(value));
        std::vector<std::string> paths;
        _charge(2 * value.text.size() + first_array);
        if (!well_known::field_mask_from_text(value.text, paths))
            return _refuse("cannot read " + detail::quoted(value) + " as " + type.full_name());
        const field_t* field = type.FindFieldByNumber(1);
        for (auto& path : paths) {
            _charge(slot_cost(*field) + text_cost(path.size()));
            add_string(message, *field, std::move(path));
        }
        return true;
    }
    default:
        return _refuse("expected an object for " + type.full_name() + ", found " + detail::quoted(value));
    }
}

// Converts `value` for the scalar field and hands a pointer to the converted
// value to `store`, or refuses. An enum name the type lacks, when unknown
// names are skipped, stores nothing.
template <typename Store>
bool stream_reader::_convert(const json_scalar& value, const field_t& field, Store&& store)
{
    const auto refused = [&] { return _refuse("cannot read " + detail::quoted(value) + " as " + field.type_name()); };
    switch (field.cpp_type()) {
    case field_t::CPPTYPE_INT32: {
        std::int32_t v = 0;
        if (!detail::integer_from(value, v))
            return refused();
        store(&v);
        return true;
    }
    case field_t::CPPTYPE_INT64: {
        std::int64_t v = 0;
        if (!detail::integer_from(value, v))
            return refused();
        store(&v);
        return true;
    }
    case field_t::CPPTYPE_UINT32: {
        std::uint32_t v = 0;
        if (!detail::integer_from(value, v))
            return refused();
        store(&v);
        return true;
    }
    case field_t::CPPTYPE_UINT64: {
        std::uint64_t v = 0;
        if (!detail::integer_from(value, v))
            return refused();
        store(&v);
        return true;
    }
    case field_t::CPPTYPE_DOUBLE: {
        double v = 0;
        if (!detail::double_from(value, v))
            return refused();
        store(&v);
        return true;
    }
    case field_t::CPPTYPE_FLOAT: {
        float v = 0;
        if (!detail::float_from(value, v))
            return refused();
        store(&v);
        return true;
    }
    case field_t::CPPTYPE_BOOL: {
        bool v = false;
        if (!detail::bool_from(value, v))
            return refused();
        store(&v);
        return true;
    }
    case field_t::CPPTYPE_STRING: {
        if (value.type != json_scalar::kind::string)
            return refused();
        if (field.type() == field_t::TYPE_STRING) {
            store(&value.text);
            return true;
        }
        std::string bytes;
        // The decoded bytes, before they are made.
        _charge(text_cost(value.text.size() / 4 * 3 + 3));
        if (!detail::bytes_from(value.text, bytes))
            return refused();
        const std::string_view view(bytes);
        store(&view);
        return true;
    }
    case field_t::CPPTYPE_ENUM:
        return _enum(value, field, store);
    case field_t::CPPTYPE_MESSAGE:
        break;
    }
    return refused();
}

template <typename Store>
bool stream_reader::_enum(const json_scalar& value, const field_t& field, Store&& store)
{
    const gp::EnumDescriptor& type = *field.enum_type();
    int number = 0;
    if (value.type != json_scalar::kind::string) {
        std::int32_t v = 0;
        if (!detail::integer_from(value, v))
            return _refuse("cannot read " + detail::quoted(value) + " as enum " + type.full_name());
        number = v;
        store(&number);
        return true;
    }
    // Names are short: a long text is no name, and is not copied.
    const std::string_view text = value.text;
    if (text.size() <= 256) {
        std::string name(text);
        if (const auto* found = type.FindValueByName(name)) {
            number = found->number();
            store(&number);
            return true;
        }
        std::int32_t v = 0;
        if (detail::parse_integer_text(text, v) && type.FindValueByNumber(v) != nullptr) {
            number = v;
            store(&number);
            return true;
        }
        if (m_options.case_insensitive_enums) {
            for (auto& c : name)
                c = c == '-' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
            if (const auto* found = type.FindValueByName(name)) {
                number = found->number();
                store(&number);
                return true;
            }
        }
    }
    if (m_options.ignore_unknown_fields)
        return true;
    return _refuse("no value " + detail::quoted(value) + " in enum " + type.full_name());
}

void stream_reader::_store(gp::Message& message, const field_t& field, bool add, const void* converted)
{
    const gp::Reflection& r = *message.GetReflection();
    if (add)
        _charge(slot_cost(field) + (r.FieldSize(message, &field) == 0 ? first_array : 0));
    switch (field.cpp_type()) {
    case field_t::CPPTYPE_INT32: {
        const auto v = *static_cast<const std::int32_t*>(converted);
        add ? r.AddInt32(&message, &field, v) : r.SetInt32(&message, &field, v);
        return;
    }
    case field_t::CPPTYPE_INT64: {
        const auto v = *static_cast<const std::int64_t*>(converted);
        add ? r.AddInt64(&message, &field, v) : r.SetInt64(&message, &field, v);
        return;
    }
    case field_t::CPPTYPE_UINT32: {
        const auto v = *static_cast<const std::uint32_t*>(converted);
        add ? r.AddUInt32(&message, &field, v) : r.SetUInt32(&message, &field, v);
        return;
    }
    case field_t::CPPTYPE_UINT64: {
        const auto v = *static_cast<const std::uint64_t*>(converted);
        add ? r.AddUInt64(&message, &field, v) : r.SetUInt64(&message, &field, v);
        return;
    }
    case field_t::CPPTYPE_DOUBLE: {
        const auto v = *static_cast<const double*>(converted);
        add ? r.AddDouble(&message, &field, v) : r.SetDouble(&message, &field, v);
        return;
    }
    case field_t::CPPTYPE_FLOAT: {
        const auto v = *static_cast<const float*>(converted);
        add ? r.AddFloat(&message, &field, v) : r.SetFloat(&message, &field, v);
        return;
    }
    case field_t::CPPTYPE_BOOL: {
        const auto v = *static_cast<const bool*>(converted);
        add ? r.AddBool(&message, &field, v) : r.SetBool(&message, &field, v);
        return;
    }
    case field_t::CPPTYPE_ENUM: {
        const auto v = *static_cast<const int*>(converted);
        add ? r.AddEnumValue(&message, &field, v) : r.SetEnumValue(&message, &field, v);
        return;
    }
    case field_t::CPPTYPE_STRING: {
        const auto& v = *static_cast<const std::string_view*>(converted);
        _charge(text_cost(v.size()));
        add ? add_string(message, field, std::string(v)) : r.SetString(&message, &field, std::string(v));
        return;
    }
    case field_t::CPPTYPE_MESSAGE:
        return;
    }
}

// --- containers

bool stream_reader::_push(frame entry)
{
    if (entry.objects > max_depth)
        return _refuse("objects nested deeper than " + std::to_string(max_depth));
    if (entry.arrays > max_array_depth)
        return _refuse("arrays nested deeper than " + std::to_string(max_array_depth));
    _reserve_one(m_frames);
    if (entry.kind == frame_kind::map || entry.kind == frame_kind::structure) {
        _reserve_one(m_maps);
        m_maps.emplace_back();
    }
    m_frames.push_back(entry);
    return true;
}

bool stream_reader::start_object()
{
    const destination to = _destination();
    const frame* top = m_frames.empty() ? nullptr : &m_frames.back();
    frame next;
    next.objects = (top ? top->objects : 0) + 1;
    next.scale = top ? top->scale : 1;
    if (to.type == destination::kind::skip) {
        next.kind = frame_kind::skip;
        return _push(next);
    }
    if (to.type == destination::kind::field) {
        const field_t& field = *to.field;
        if (!_valued(to))
            return false;
        if (field.is_map()) {
            next.kind = frame_kind::map;
            next.message = to.message;
            next.field = &field;
            next.scale += 1;
            return _push(next);
        }
        if (field.cpp_type() != field_t::CPPTYPE_MESSAGE)
            return _refuse("cannot read an object as " + std::string(field.type_name()));
    }
    const gp::Descriptor& type = *_message_type(to);
    switch (kind_of(type)) {
    case wkt::list:
        // A ListValue is an array; as a member, an object is its fields.
        if (to.type == destination::kind::self && m_frames.empty())
            return _refuse("expected an array for " + type.full_name() + ", found an object");
        [[fallthrough]];
    case wkt::none:
    case wkt::timestamp:
    case wkt::duration:
    case wkt::field_mask:
    case wkt::wrapper:
        // The types read from a scalar are read field by field from an
        // object.
        next.kind = frame_kind::message;
        next.message = _materialize(to);
        next.seen_begin = m_seen.size();
        return _push(next);
    case wkt::structure:
        next.kind = frame_kind::structure;
        next.message = _materialize(to);
        next.scale += 1;
        return _push(next);
    case wkt::value: {
        gp::Message* value = _materialize(to);
        const field_t* structure = value->GetDescriptor()->FindFieldByNumber(5);
        _charge(_message_cost(*structure->message_type()));
        next.kind = frame_kind::structure;
        next.message = mutable_message(*value, *structure);
        next.scale += 1;
        return _push(next);
    }
    case wkt::any:
        return _push_any(*_materialize(to));
    default:
        return _refuse("expected a JSON form of " + type.full_name() + ", found an object");
    }
}

bool stream_reader::key(std::string_view key)
{
    frame& top = m_frames.back();
    top.key_end = offset();
    const bool outermost = m_frames.size() == 1;
    if (outermost && m_options.skip_type_member && key == "@type") {
        top.field = nullptr;
        top.member_is_self = false;
        top.entry = nullptr;
        m_skip_member = true;
        return true;
    }
    m_skip_member = false;
    switch (top.kind) {
    case frame_kind::skip:
        return true;
    case frame_kind::map:
    case frame_kind::structure: {
        // The entry is made at its key, its value follows; a key given
        // again takes its entry back, its value cleared (the last one
        // counts, and the map holds each key once).
        const field_t& field = top.kind == frame_kind::map ? *top.field : *top.message->GetDescriptor()->field(0);
        const field_t& key_field = *field.message_type()->map_key();
        map_index& index = m_maps.back();
        gp::Message* found = nullptr;
        // A number's or a boolean's key is read from its text as a string
        // value of its type is ("01" and "1" are one key).
        std::uint64_t key_bits = 0;
        const bool by_text = key_field.cpp_type() == field_t::CPPTYPE_STRING;
        if (by_text) {
            if (const auto at = index.by_text.find(key); at != index.by_text.end())
                found = at->second;
        } else {
            if (!_convert(json_scalar::from_string(key), key_field,
                          [&](const void* v) { key_bits = bits_of(key_field, v); }))
                return false;
            if (const auto at = index.by_value.find(key_bits); at != index.by_value.end())
                found = at->second;
        }
        if (found != nullptr) {
            top.entry = found;
            found->GetReflection()->ClearField(found, found->GetDescriptor()->map_value());
            return true;
        }
        const gp::Reflection& r = *top.message->GetReflection();
        _charge(slot_cost(field) + (r.FieldSize(*top.message, &field) == 0 ? first_array : 0) +
                _message_cost(*field.message_type()) + text_cost(key.size()));
        // The index goes with the map's object.
        m_meter.charge(map_index_cost);
        ++top.indexed;
        gp::Message* entry = add_message(*top.message, field);
        if (by_text) {
            entry->GetReflection()->SetString(entry, &key_field, std::string(key));
            std::string scratch;
            index.by_text.emplace(entry->GetReflection()->GetStringReference(*entry, &key_field, &scratch), entry);
        } else {
            set_bits(*entry, key_field, key_bits);
            index.by_value.emplace(key_bits, entry);
        }
        top.entry = entry;
        return true;
    }
    case frame_kind::message:
    case frame_kind::any:
        break;
    default:
        return _refuse("a key where no object is read");
    }
    top.field = nullptr;
    top.member_is_self = false;
    if (outermost && top.kind == frame_kind::message && !m_options.set_aside.empty() && key == m_options.set_aside) {
        m_set_aside_found = true;
        m_set_aside_offset = value_start(m_text, top.key_end);
        return true;
    }
    if (key == "@type" && top.kind == frame_kind::any)
        return true;
    const gp::Descriptor& type = *top.message->GetDescriptor();
    if (top.kind == frame_kind::any && m_anys.back().well_known) {
        // A well-known payload's form is its "value".
        if (key == "value") {
            top.member_is_self = true;
            return true;
        }
        if (m_options.ignore_unknown_fields)
            return true;
        return _refuse("no member " + detail::quoted_text(key) + " in the Any of " + type.full_name());
    }
    const field_t* field = nullptr;
    for (int i = 0; i < type.field_count() && field == nullptr; ++i)
        if (type.field(i)->json_name() == key)
            field = type.field(i);
    for (int i = 0; i < type.field_count() && field == nullptr; ++i)
        if (type.field(i)->name() == key)
            field = type.field(i);
    if (field == nullptr || field->is_extension() || field->type() == field_t::TYPE_GROUP) {
        if (m_options.ignore_unknown_fields || (field == nullptr && key.empty()))
            return true;
        return _refuse("no member " + detail::quoted_text(key) + " in " + type.full_name());
    }
    top.field = field;
    // A member given again replaces what it gave before.
    for (std::size_t i = top.seen_begin; i < m_seen.size(); ++i)
        if (m_seen[i].field == field) {
            top.message->GetReflection()->ClearField(top.message, field);
            m_seen[i].valued = false;
            return true;
        }
    _reserve_one(m_seen);
    m_seen.push_back({field, false});
    return true;
}

bool stream_reader::end_object()
{
    const frame ended = m_frames.back();
    if (ended.kind == frame_kind::any)
        return _pack_any();
    if (ended.kind == frame_kind::message)
        m_seen.resize(ended.seen_begin);
    if (ended.kind == frame_kind::map || ended.kind == frame_kind::structure) {
        m_maps.pop_back();
        m_meter.release(ended.indexed * map_index_cost);
    }
    m_frames.pop_back();
    return true;
}

bool stream_reader::start_array()
{
    const destination to = _destination();
    const frame* top = m_frames.empty() ? nullptr : &m_frames.back();
    frame next;
    next.objects = top ? top->objects : 0;
    next.scale = top ? top->scale : 1;
    next.arrays = top && (top->kind == frame_kind::repeated || top->kind == frame_kind::list ||
                          (top->kind == frame_kind::skip && top->arrays > 0))
                      ? top->arrays + 1
                      : 1;
    if (to.type == destination::kind::skip) {
        next.kind = frame_kind::skip;
        return _push(next);
    }
    if (to.type == destination::kind::self) {
        const gp::Descriptor& type = *to.message->GetDescriptor();
        if (kind_of(type) == wkt::list) {
            next.kind = frame_kind::list;
            next.message = to.message;
            return _push(next);
        }
        if (kind_of(type) == wkt::value) {
            const field_t* list = type.FindFieldByNumber(6);
            _charge(_message_cost(*list->message_type()));
            next.kind = frame_kind::list;
            next.message = mutable_message(*to.message, *list);
            return _push(next);
        }
        return _refuse("expected an object for " + type.full_name() + ", found an array");
    }
    const field_t& field = *to.field;
    if (!_valued(to))
        return false;
    if (field.is_map())
        return _refuse("expected an object for a map, found an array");
    const bool is_message = field.cpp_type() == field_t::CPPTYPE_MESSAGE;
    const wkt kind = is_message ? kind_of(*field.message_type()) : wkt::none;
    if (field.is_repeated() && !to.in_array) {
        next.kind = frame_kind::repeated;
        next.message = to.message;
        next.field = &field;
        next.arrays = 1;
        return _push(next);
    }
    if (kind == wkt::value || kind == wkt::list) {
        gp::Message* target = _materialize(to);
        if (kind == wkt::value) {
            const field_t* list = target->GetDescriptor()->FindFieldByNumber(6);
            _charge(_message_cost(*list->message_type()));
            target = mutable_message(*target, *list);
        }
        next.kind = frame_kind::list;
        next.message = target;
        return _push(next);
    }
    if (field.is_repeated()) {
        // Arrays inside the field's array are read as their elements.
        next.kind = frame_kind::repeated;
        next.message = to.message;
        next.field = &field;
        return _push(next);
    }
    if (is_message)
        return _refuse("expected an object for " + field.message_type()->full_name() + ", found an array");
    return _refuse("cannot read an array as " + std::string(field.type_name()));
}

// --- Any

bool stream_reader::_push_any(gp::Message& any)
{
    if (m_anys.size() >= max_any_depth)
        return _refuse("Anys nested deeper than " + std::to_string(max_any_depth));
    // The object starts at the reader's offset (its '{' not yet taken) or
    // just before it.
    std::size_t start = offset();
    if (start > 0 && (start >= m_text.size() || m_text[start] != '{'))
        --start;
    type_finder finder;
    // The caller decided the outermost object's type: its "@type" is not
    // this Any's.
    if (!(m_frames.empty() && m_options.skip_type_member))
        detail::read_tokens(m_text.substr(start), finder, &m_meter, true);
    frame next;
    const frame* top = m_frames.empty() ? nullptr : &m_frames.back();
    next.kind = frame_kind::any;
    next.objects = (top ? top->objects : 0) + 1;
    next.scale = top ? top->scale : 1;
    next.seen_begin = m_seen.size();
    const gp::Descriptor* type = nullptr;
    if (!finder.found()) {
        // An Any with no "@type" is read only when it is empty: it stays empty.
        if (finder.members() > 0)
            return _refuse("an Any without \"@type\"");
        next.kind = frame_kind::skip;
        return _push(next);
    }
    if (!finder.is_string())
        return _refuse("the Any's \"@type\" is not a string");
    constexpr std::string_view prefix = "type.googleapis.com/";
    const std::string_view url = finder.type();
    if (url.substr(0, prefix.size()) == prefix)
        type = m_root->GetDescriptor()->file()->pool()->FindMessageTypeByName(std::string(url.substr(prefix.size())));
    if (type == nullptr)
        return _refuse("the Any's type " + detail::quoted_text(finder.type()) + " is not known");
    any_payload* maker = nullptr;
    for (auto& known : m_payload_types)
        if (known.first == type)
            maker = known.second.get();
    if (maker == nullptr) {
        _reserve_one(m_payload_types);
        m_payload_types.emplace_back(type, std::make_unique<any_payload>(*type));
        maker = m_payload_types.back().second.get();
    }
    const gp::Message* prototype = &maker->message();
    _charge(text_cost(finder.type().size()));
    const std::size_t charged_before = m_charged;
    _charge(_message_cost(*type));
    _reserve_one(m_anys);
    m_anys.push_back({&any, std::unique_ptr<gp::Message>(prototype->New()), finder.type(), kind_of(*type) != wkt::none,
                      charged_before});
    next.message = m_anys.back().payload.get();
    if (!_push(next)) {
        m_anys.pop_back();
        return false;
    }
    return true;
}

bool stream_reader::_pack_any()
{
    any_state& state = m_anys.back();
    // The payload goes once packed: what it was charged comes back, its
    // bytes are charged instead.
    const std::size_t payload_charges = m_charged - state.charged_before;
    const std::size_t size = state.payload->ByteSizeLong();
    _charge(text_cost(size));
    std::string bytes;
    if (!state.payload->SerializeToString(&bytes))
        return _refuse("the Any's payload of " + state.payload->GetDescriptor()->full_name() + " cannot be written");
    const gp::Descriptor& any_type = *state.any->GetDescriptor();
    const gp::Reflection& r = *state.any->GetReflection();
    r.SetString(state.any, any_type.FindFieldByNumber(1), std::move(state.type_url));
    r.SetString(state.any, any_type.FindFieldByNumber(2), std::move(bytes));
    m_seen.resize(m_frames.back().seen_begin);
    m_frames.pop_back();
    m_anys.pop_back();
    m_meter.release(payload_charges);
    m_charged -= payload_charges;
    return true;
}

}  // namespace

json_read_result read_json(std::string_view text, gp::Message& message, const json_read_options& options,
                           vyro::util::memory_room* room)
{
    json_read_result result;
    const std::string_view json = detail::json_text(text);
    const std::size_t base = static_cast<std::size_t>(json.data() - text.data());
    room_meter meter(room);
    stream_reader reader(json, options, meter);
    try {
        // Filled apart, so that a refusal or a failed allocation leaves the
        // message as it was; on the message's arena, if it has one, so that
        // the swap copies nothing (across arenas, protobuf swaps by copying,
        // and a copy syncs generated maps, which a failed allocation leaves
        // broken for their destructor: protobuf 3.21's Map records a new
        // size before it makes the table).
        gp::Arena* const arena = message.GetArena();
        std::unique_ptr<gp::Message> owned(arena == nullptr ? message.New() : nullptr);
        gp::Message* const read = arena == nullptr ? owned.get() : message.New(arena);
        std::string refusal = reader.read(*read);
        result.offset = base + reader.read_offset();
        result.peak_bytes = meter.peak();
        if (!refusal.empty()) {
            result.result = json_read_result::outcome::refused;
            result.refusal = std::move(refusal);
            result.malformed = reader.malformed();
            return result;
        }
        result.set_aside_found = reader.set_aside_found();
        result.set_aside_offset = base + reader.set_aside_offset();
        message.GetReflection()->Swap(&message, read);
    } catch (const out_of_room&) {
        result.result = json_read_result::outcome::no_room;
        result.offset = base + reader.read_offset();
        result.peak_bytes = meter.held();
    }
    return result;
}

}  // namespace vyro::util::protobuf
