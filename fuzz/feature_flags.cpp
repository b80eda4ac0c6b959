// Any text as a feature-flag file. Lines of any length are read at once;
// on short texts every line must be taken exactly when the definition
// pattern (std::regex, only safe on short input) matches it, the last
// definition of a name winning.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "vyro/util/feature_flags.hpp"

namespace ff = vyro::util::feature_flags;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    ff::features::create_singleton();
    ff::list_loader loader(ff::s_default_filename);
    loader.load_string(text);
    const std::map<std::string, bool> found = ff::features::instance()->feature_flags();
    ff::features::destroy_singleton();

    if (size <= 256) {
        static const std::regex pattern(ff::s_features_regex, std::regex::ECMAScript | std::regex::icase);
        std::map<std::string, bool> expected;
        std::stringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            std::smatch parts;
            if (std::regex_match(line, parts, pattern))
                expected[parts.str(1)] = loader.to_bool(parts.str(2));
        }
        if (expected != found)
            std::abort();
    }
    return 0;
}
