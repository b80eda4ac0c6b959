#pragma once
// Small rules for names and text that come from outside (build details,
// manifests, capsules, frames, HTTP bodies), checked before they touch the
// disk or a library that trusts them. Pure functions; any thread.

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

// The text with every byte that is not part of well-formed UTF-8, and every
// control character (below 0x20, and 0x7F), written as "\xNN" (two
// lower-case hexadecimal digits): a parser's words on foreign bytes become
// safe to print, log or put in a UTF-8 field.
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
