#pragma once
// Removing personal data from free texts before they reach a report or a log
// line. Each rule is a hand-written matcher that finds the same matches as
// its regular expression (ECMAScript grammar over bytes, leftmost match,
// greedy with backtracking) in time linear in the text, so texts of any
// length are safe (std::regex recurses per character and crashes on long
// ones).
//
// The rules, applied in this order, each to the result of the one before:
//   credentials   ((?:password)|(?:token)|(?:username)).*   case-insensitive
//                 -> [line clipped after '$1']
//   machine name  (\w+ \w+ \w+ \d+ \d+ \d+:\d+:\d+\.\d+ \d+\.\d+ \d+\.\d+ )(\S+)
//                 -> $1[machine-name]
//   markup        <[^>]*>  -> <html_tag_removed>
//   Windows paths [a-zA-Z]:\\+[\\\w .()-]+[\w]  -> path#<CityHash64 in hex>,
//                 repeated from the start of the text until none is left
//   user folders  \/Users\/[^\/]+\/?  -> /Users/<name>/
//   home folders  \/home\/[^\/]+\/?   -> /home/<name>/
//   e-mails       \b[A-z0-9._%+-]+@[A-z0-9.-]+\.[A-z]{2,}\b -> the placeholder
//
// Stateless; any thread.

#include <string>

namespace vyro::crash_reporting::scrub {

extern const char* const email_placeholder;

std::string credentials(const std::string& text);
std::string machine_name(const std::string& text);
std::string markup(const std::string& text);
std::string windows_paths(const std::string& text);
std::string user_folders(const std::string& text, const std::string& prefix);
std::string emails(const std::string& text);

// Every rule in order.
std::string all(const std::string& text);

}  // namespace vyro::crash_reporting::scrub
