#pragma once
// Small rules for names and text that come from outside (build details,
// manifests, capsules, frames, HTTP bodies), checked before they touch the
// disk or a library that trusts them. Pure functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace vyro::kit {

// Whether `name` names exactly one entry inside a folder: not empty, not
// "." or "..", no "/" and no zero byte. Nothing else is judged (a name of
// spaces or control characters passes).
bool is_one_path_component(std::string_view name);

// Whether the bytes are well-formed UTF-8: no stray continuation or
// impossible lead byte, no sequence cut short, no overlong form, no
// surrogate (U+D800-U+DFFF), nothing past U+10FFFF. The empty text is.
bool is_valid_utf8(std::string_view text);

// What is safe to show as it is, on a terminal, in a log or in a window:
// well-formed UTF-8 other than the characters that can forge a line, move
// the cursor, start a terminal command or turn text around. Not safe: the
// C0 controls (below 0x20) and DEL; the C1 controls (U+0080-U+009F, among
// them the one-character CSI U+009B); the line and paragraph separators
// (U+2028, U+2029); the bidirectional embeddings and overrides
// (U+202A-U+202E) and isolates (U+2066-U+2069); every byte that is not part
// of well-formed UTF-8. Each of these is shown by an escape: "\n", "\r" and
// "\t"; "\xNN" for other C0 controls, DEL and a foreign byte (one escape
// per byte); "\uNNNN" for the other characters (lower-case hexadecimal).
//
// Appends the character that begins at `at` (below text.size()) to `out`,
// as it is when it is safe to show, else as its escape; returns how many
// bytes of `text` it took (at least 1).
std::size_t append_shown(std::string& out, std::string_view text, std::size_t at);

// The whole text shown by that rule: a peer's or a parser's words become
// safe to print, log or put in a UTF-8 field, and stay on one line.
std::string printable_text(std::string_view text);

// Whether a symbolic link at `entry_name` (a relative name inside a tree,
// "/" between folders, no ".."; empty and "." components name nothing)
// whose target text is `target` resolves inside that tree, judged on the
// text alone: the target is not empty, not absolute and holds no zero byte;
// leading ".." components climb the link's own folders (never above the
// tree); ".." after a name is refused, since that name may itself be a link.
// When every link of a tree passes, no chain of links leads out of it.
bool link_stays_inside(std::string_view entry_name, std::string_view target);

}  // namespace vyro::kit
