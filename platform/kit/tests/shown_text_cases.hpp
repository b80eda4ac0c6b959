#pragma once
// Text that must not reach a terminal or a log as it is, with the escape it
// is shown by, and ordinary text beside it that stays as it is: the one rule
// of what is safe to show, shared by printable_text and the logger's tests.

#include <string>
#include <vector>

namespace vyro::kit::testing {

struct shown_text_case {
    const char* what;
    std::string text;
    std::string shown;
};

inline const std::vector<shown_text_case>& shown_text_cases()
{
    static const std::vector<shown_text_case> cases = {
        // C0 controls and DEL.
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"escape sequence", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"carriage return", "done\rforged", "done\\rforged"},
        {"unit separator", "\x1f", "\\x1f"},
        {"DEL", "\x7f", "\\x7f"},
        // C1 controls, U+0080-U+009F: the 8-bit CSI U+009B clears a screen as
        // ESC [ does.
        {"C1 first", "\xc2\x80", "\\u0080"},
        {"C1 next line",
         "a\xc2\x85"
         "b",
         "a\\u0085b"},
        {"8-bit CSI",
         "\xc2\x9b"
         "2J",
         "\\u009b2J"},
        {"C1 last", "\xc2\x9f", "\\u009f"},
        {"no-break space after C1", "\xc2\xa0", "\xc2\xa0"},
        // Line and paragraph separators, bidirectional embeddings, overrides
        // and isolates; their neighbours are ordinary punctuation.
        {"hyphenation point before them", "\xe2\x80\xa7", "\xe2\x80\xa7"},
        {"line separator", "\xe2\x80\xa8", "\\u2028"},
        {"paragraph separator", "\xe2\x80\xa9", "\\u2029"},
        {"left-to-right embedding", "\xe2\x80\xaa", "\\u202a"},
        {"right-to-left embedding", "\xe2\x80\xab", "\\u202b"},
        {"pop directional formatting", "\xe2\x80\xac", "\\u202c"},
        {"left-to-right override", "\xe2\x80\xad", "\\u202d"},
        {"right-to-left override", "exe.\xe2\x80\xaetxt", "exe.\\u202etxt"},
        {"narrow no-break space after them", "\xe2\x80\xaf", "\xe2\x80\xaf"},
        {"left-to-right isolate", "\xe2\x81\xa6", "\\u2066"},
        {"right-to-left isolate", "\xe2\x81\xa7", "\\u2067"},
        {"first strong isolate", "\xe2\x81\xa8", "\\u2068"},
        {"pop directional isolate", "\xe2\x81\xa9", "\\u2069"},
        {"after the isolates", "\xe2\x81\xaa", "\xe2\x81\xaa"},
        // Bytes of no UTF-8, one escape each.
        {"stray byte", "last read: '\xa7'", "last read: '\\xa7'"},
        {"sequence cut short", "caf\xc3\xa9 \xc3", "caf\xc3\xa9 \\xc3"},
        {"cut before a C1", "\xc2", "\\xc2"},
        {"overlong CSI", "\xc0\x9b", "\\xc0\\x9b"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"impossible lead byte", "\xff\xfe", "\\xff\\xfe"},
        // Ordinary letters and signs of every length stay.
        {"Latin",
         "Caf\xc3\xa9 \xc3\x86r\xc3\xb8sk\xc3\xb8"
         "bing",
         "Caf\xc3\xa9 \xc3\x86r\xc3\xb8sk\xc3\xb8"
         "bing"},
        {"em dash and per mille", "\xe2\x80\x94 \xe2\x80\xb0", "\xe2\x80\x94 \xe2\x80\xb0"},
        {"Arabic letters", "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7", "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7"},
        {"Japanese", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
        {"emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"backslash", "C:\\x1b", "C:\\x1b"},
    };
    return cases;
}

}  // namespace vyro::kit::testing
