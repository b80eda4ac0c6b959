#pragma once
// The number and string forms of protobuf 3.21's JSON printer, for the
// reflection printer (protobuf_json_printer.cpp): each appends to `out`.
// A failed allocation is a std::bad_alloc; `out` may then hold part of the
// text (the printer drops it whole).

#include <string>
#include <string_view>

namespace vyro::util::protobuf::json_text {

// The shortest of 15 and 17 significant digits that reads back, '.' as the
// radix whatever the locale; finite values only.
void append_double(std::string& out, double value);

// The shortest of 6 and 9 significant digits that reads back; finite only.
void append_float(std::string& out, float value);

// A JSON string of UTF-8 `text`, with the library's escapes: '"', '\\', the
// controls (\b \t \n \f \r by letter), '<', '>', DEL and C1 controls, and the
// format and separator characters it escapes, as \u escapes (surrogate pairs
// past U+FFFF). False when `text` is not valid UTF-8 (the library drops the
// bytes it cannot read).
bool append_string(std::string& out, std::string_view text);

// Standard base64 with padding, as a JSON string.
void append_base64(std::string& out, std::string_view bytes);

}  // namespace vyro::util::protobuf::json_text
