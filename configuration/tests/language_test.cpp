// The system language as the environment gives it.

#include "quarvo/application_detail.hpp"

#include "vyro/testing/scratch.hpp"

#include <gtest/gtest.h>

namespace {

using vyro::configuration::application::detail::system_language;
using vyro::testing::scoped_environment;

TEST(system_language, follows_the_environment_as_gettext_does)
{
    // A null pointer and an empty text are different inputs here: the first removes the variable,
    // the second sets it to nothing. system_language treats both as absent and moves on to the
    // next variable.
    struct environment_case {
        const char* name;
        const char* language;  // nullptr: unset
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        std::string expected;
    };
    // Two rows show the cut for long names. "zh_Hant_TW" has 10 characters, more than 5, so it is
    // cut at the first separator to "zh". "ast_ES.UTF-8" loses its codeset, is still 6 long, is
    // cut to "ast", and then has its third character overwritten, giving "as-".
    const environment_case cases[] = {
        {"LANG", nullptr, nullptr, nullptr, "de_DE.UTF-8", "de-DE"},
        {"LC_ALL before LANG", nullptr, "fr_FR.UTF-8", nullptr, "de_DE.UTF-8", "fr-FR"},
        {"LC_MESSAGES before LANG", nullptr, nullptr, "it_IT", "de_DE", "it-IT"},
        {"LC_ALL before LC_MESSAGES", nullptr, "fr_FR", "it_IT", nullptr, "fr-FR"},
        {"empty LC_ALL is unset", nullptr, "", nullptr, "de_DE", "de-DE"},
        {"LANGUAGE first entry", "pt_BR:en_GB", nullptr, nullptr, "de_DE.UTF-8", "pt-BR"},
        {"LANGUAGE empty and unusable entries skipped", ":C:es_ES", nullptr, nullptr, "de_DE", "es-ES"},
        {"LANGUAGE without usable entry", "::", nullptr, nullptr, "de_DE", "de-DE"},
        {"LANGUAGE ignored in the C locale", "pt_BR", nullptr, nullptr, "C", "en-US"},
        {"LANGUAGE ignored without a locale", "pt_BR", nullptr, nullptr, nullptr, "en-US"},
        {"nothing set", nullptr, nullptr, nullptr, nullptr, "en-US"},
        {"C.UTF-8", nullptr, nullptr, nullptr, "C.UTF-8", "en-US"},
        {"POSIX", nullptr, "POSIX", nullptr, "de_DE", "en-US"},
        {"modifier dropped", nullptr, nullptr, nullptr, "sr_RS@latin", "sr-RS"},
        {"codeset and modifier dropped", nullptr, nullptr, nullptr, "de_DE.ISO-8859-15@euro", "de-DE"},
        {"bare language", nullptr, nullptr, nullptr, "en", "en"},
        {"hyphen form kept", "en-GB", nullptr, nullptr, "de_DE", "en-GB"},
        {"script and region cut to the language", "zh_Hant_TW", nullptr, nullptr, "de_DE", "zh"},
        // The third character always becomes a hyphen.
        {"three-letter language", nullptr, nullptr, nullptr, "ast_ES.UTF-8", "as-"},
        {"odd characters", nullptr, nullptr, nullptr, "de_DE\xff", "en-US"},
        {"path-like value", nullptr, nullptr, nullptr, "../../x", "en-US"},
    };
    // All four variables are held for the whole loop and each row sets or unsets every one, so
    // neither the machine's own locale nor the previous row can decide a result.
    scoped_environment language("LANGUAGE"), lc_all("LC_ALL"), lc_messages("LC_MESSAGES"), lang("LANG");
    auto apply = [](scoped_environment& variable, const char* value) {
        if (value == nullptr)
            variable.unset();
        else
            variable.set(value);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        apply(language, c.language);
        apply(lc_all, c.lc_all);
        apply(lc_messages, c.lc_messages);
        apply(lang, c.lang);
        // The environment is read anew on each call and nothing is cached, which is what lets a
        // single process run all rows.
        EXPECT_EQ(system_language(), c.expected);
    }
}

}  // namespace
