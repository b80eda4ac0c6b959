#pragma once
// Checks on the names a manifest gives, before anything touches the disk.

#include <cstddef>
#include <string>
#include <vector>

namespace vyro::installer::detail {

// The components of a relative name inside a folder: false for an empty or
// absolute name, one with a ".." component or a zero byte, or one that is
// not UTF-8. "." components and repeated separators are dropped.
bool split_relative(const std::string& name, std::vector<std::string>& parts);

// parts[begin, end) joined with "/": the relative name split_relative took
// apart, or a part of it. `end` is at most parts.size().
std::string join_relative(const std::vector<std::string>& parts, std::size_t begin, std::size_t end);

// The components below `root` of an absolute `path` without ".." that lies
// inside `root` (itself an absolute path without ".."): false otherwise, or
// when either is not UTF-8. `path` equal to `root` gives no components.
bool split_below_root(const std::string& path, const std::string& root, std::vector<std::string>& parts);

// The last brace group of the text: from the last "{" that has a "}" after
// it up to the last "}", braces included; empty when there is none.
std::string last_brace_group(const std::string& text);

}  // namespace vyro::installer::detail
