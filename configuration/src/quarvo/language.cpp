#include "quarvo/application_detail.hpp"

#include <cstdlib>

namespace vyro::configuration::application::detail {

namespace {

constexpr char fallback_language[] = "en-US";

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

bool is_c_locale(const std::string& name) { return name.empty() || name == "C" || name == "POSIX"; }

// A locale name such as "pt_BR.UTF-8@euro" as the language code the settings
// keep: "pt-BR"; the empty text when it names no language.
std::string code_of(std::string name)
{
    name = name.substr(0, name.find_first_of(".@"));
    if (is_c_locale(name))
        return {};
    for (char c : name) {
        const bool allowed =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!allowed)
            return {};
    }
    // Longer identifiers (a script, a three-letter region) keep their language.
    if (name.size() > 5)
        name = name.substr(0, name.find_first_of("_-"));
    if (name.empty() || name.size() > 5)
        return {};
    if (name.size() >= 3 && name[2] != '-')
        name[2] = '-';
    return name;
}

}  // namespace

std::string system_language()
{
    // gettext's order: LC_ALL, LC_MESSAGES, LANG name the locale; LANGUAGE, a
    // list of preferences, counts only when that locale is not "C".
    std::string locale = environment("LC_ALL");
    if (locale.empty())
        locale = environment("LC_MESSAGES");
    if (locale.empty())
        locale = environment("LANG");

    if (is_c_locale(locale.substr(0, locale.find_first_of(".@"))))
        return fallback_language;

    const std::string preferences = environment("LANGUAGE");
    std::string::size_type start = 0;
    while (start < preferences.size()) {
        std::string::size_type end = preferences.find(':', start);
        if (end == std::string::npos)
            end = preferences.size();
        std::string code = code_of(preferences.substr(start, end - start));
        if (!code.empty())
            return code;
        start = end + 1;
    }
    std::string code = code_of(locale);
    return code.empty() ? fallback_language : code;
}

}  // namespace vyro::configuration::application::detail
