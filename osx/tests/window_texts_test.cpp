/*
 * Checks the rules behind the installer window's texts and numbers: progress descriptions, the
 * transfer line, the bar's position, brand names, error keys and the gate on old versions. The
 * table-driven tests compare exact results row by row, and SCOPED_TRACE names the row that failed.
 * Progress texts are built from a string table whose values are their own keys, so the
 * expectations do not depend on the English wording. The bar test feeds each result into the next
 * call, so its steps hold only in the order given.
 */
#include "vyro/osx/window_texts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vyro::osx {
namespace {

// Keys map to their own names, so a test reads which key was chosen.
vyro::appkit::strings_table key_names()
{
    // The keys are taken from the English table, so a key that is missing there gets no bracketed
    // value here either.
    std::map<std::string, std::string> entries;
    for (const auto& entry : vyro::appkit::strings_table::english().entries())
        entries[entry.first] = "<" + entry.first + ">";
    // This entry keeps a real conversion because the countdown is put into the text: a bracketed
    // key would leave no place for the 5 in "retry in 5 s".
    entries["INSTALLER_RETRY_COUNTDOWN"] = "retry in %d s";
    return vyro::appkit::strings_table(entries);
}

TEST(progress_texts, description_thresholds_and_unpacking)
{
    struct row {
        int type;
        float percent;
        std::string description;
    };
    // A threshold belongs to the step it opens: 24.9 gives no text, 25 the first, 50 the second,
    // 75 the third. Type 1 shows the third text whatever the percentage, even at 0.
    const std::vector<row> rows = {
        {0, 0.0f, ""},
        {0, 24.9f, ""},
        {0, 25.0f, "<INSTALLER_DESCRIPTION_DOWNLOADING_1>"},
        {0, 49.99f, "<INSTALLER_DESCRIPTION_DOWNLOADING_1>"},
        {0, 50.0f, "<INSTALLER_DESCRIPTION_DOWNLOADING_2>"},
        {0, 75.0f, "<INSTALLER_DESCRIPTION_DOWNLOADING_3>"},
        {0, 100.0f, "<INSTALLER_DESCRIPTION_DOWNLOADING_3>"},
        {1, 10.0f, "<INSTALLER_DESCRIPTION_DOWNLOADING_3>"},
        {1, 0.0f, "<INSTALLER_DESCRIPTION_DOWNLOADING_3>"},
    };
    const auto strings = key_names();
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.type) + " at " + std::to_string(r.percent));
        // Rate, downloaded, total, error code and countdown stay at 0, 0, 100, 0, 0, so only the
        // type and the percentage decide the description.
        EXPECT_EQ(r.description, make_progress_texts(strings, r.type, r.percent, 0, 0, 100, 0, 0).description);
    }
}

TEST(progress_texts, transfer_line_formats)
{
    struct row {
        std::string name;
        int type;
        float percent, rate, downloaded, total;
        int error_code;
        unsigned countdown;
        std::string transfer;
    };
    const std::string remaining = "MB <INSTALLER_TRANSFER_REMAINING>   -   ";
    // An MB here is 1024000 bytes and a KB 1024: (10240000 - 512000) / 1024000 gives 9.50.
    // Decimals are chosen on the unrounded figure, so 9.99899 is below ten and prints as "10.00",
    // while exactly ten prints as "10". A rate of 1025024 is 1001 KB, just past the limit, and
    // becomes 1.00MB. A total of 0 gives an empty text, and an error text replaces the remaining
    // amount or the unpacking percentage.
    const std::vector<row> rows = {
        {"ten megabytes left exactly", 0, 0, 0, 0, 10240000, 0, 0, "10" + remaining + "0KB/s"},
        {"below ten: two decimals", 0, 5, 0, 512000, 10240000, 0, 0, "9.50" + remaining + "0KB/s"},
        {"9.999 rounds up in two decimals", 0, 5, 0, 10, 10238976, 0, 0, "10.00" + remaining + "0KB/s"},
        {"1000 KB/s stays in KB", 0, 5, 1024000, 0, 10240000, 0, 0, "10" + remaining + "1000KB/s"},
        {"1001 KB/s becomes MB", 0, 5, 1025024, 0, 10240000, 0, 0, "10" + remaining + "1.00MB/s"},
        {"large remaining has no decimals", 0, 5, 2048, 0, 204800000, 0, 0, "200" + remaining + "2KB/s"},
        {"total zero keeps the line", 0, 40, 1000, 0, 0, 0, 0, ""},
        {"unpacking shows the whole percentage", 1, 42.9f, 0, 0, 100, 0, 0, "<INSTALLER_UNCOMPRESSING> - 42%"},
        {"time-out with countdown", 0, 5, 0, 0, 100, 6, 5, "<INSTALLER_ERROR_TIMEOUT> retry in 5 s"},
        {"time-out without countdown", 0, 5, 0, 0, 100, 6, 0, "<INSTALLER_ERROR_TIMEOUT>"},
        {"a wait beside transfers that go on shows their rate", 0, 5, 2048, 0, 100, 6, 5,
         "<INSTALLER_ERROR_TIMEOUT> retry in 5 s   -   2KB/s"},
        {"error wins over unpacking", 1, 5, 0, 0, 100, 5, 0, "<INSTALLER_ERROR_WRITE>"},
    };
    const auto strings = key_names();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.transfer, make_progress_texts(strings, r.type, r.percent, r.rate, r.downloaded, r.total,
                                                  r.error_code, r.countdown)
                                  .transfer);
    }
}

TEST(progress_texts, bar_never_moves_back_over_the_whole_run)
{
    struct step {
        float percent;
        int shown;
    };
    // A download to 99 %, then unpacking's figures, which start lower (it
    // ran beside the download): the bar waits for them to pass.
    const step run[] = {{0.0f, 0}, {40.7f, 40}, {30.0f, 40}, {99.4f, 99}, {93.0f, 99}, {99.9f, 99}, {100.0f, 100}};
    int value = 0;
    for (const auto& s : run) {
        SCOPED_TRACE(s.percent);
        // The earlier value acts as a floor and fractions are cut off: after 40, a report of 30.0
        // still shows 40, and 99.9 shows 99, so 100 appears only when the work is really at 100.
        value = next_progress_value(value, s.percent);
        EXPECT_EQ(s.shown, value);
    }
    // Hostile floats from a status report do not convert with undefined
    // behaviour, and the bar stays within 0 to 100.
    EXPECT_EQ(0, next_progress_value(0, std::nanf("")));
    EXPECT_EQ(100, next_progress_value(0, 1e30f));
    // The lower limit also covers the earlier value: starting from -5 the result is 0, not -5.
    EXPECT_EQ(0, next_progress_value(-5, -1e30f));
    // Type 1 prints the percentage as a whole number, so this sends 1e30 through that path as
    // well; the resulting text is not compared.
    EXPECT_NO_FATAL_FAILURE(make_progress_texts(key_names(), 1, 1e30f, 0, 0, 0, 0, 0));
}

// Translated text must not reach printf as a format: "%s" would read an argument that was not
// passed, and "%n" would write through one. Only the first number conversion is filled in, "%%"
// becomes "%", and everything else is copied as it stands.
TEST(progress_texts, localised_format_is_data_not_printf)
{
    EXPECT_EQ("in 5 s", format_count("in %d s", 5));
    EXPECT_EQ("100% in 5 %s %n", format_count("100%% in %d %s %n", 5));
    // "%@" counts as the number's place too, and once it has taken the 5 the later "%d" stays
    // literal.
    EXPECT_EQ("5 then %d", format_count("%@ then %d", 5));
    EXPECT_EQ("no conversion", format_count("no conversion", 5));
    EXPECT_EQ("trailing %", format_count("trailing %", 5));
}

TEST(brand_substitution, maker_names_replaced_in_both_cases)
{
    struct row {
        std::string text, brand, expected;
    };
    // The capitalised name takes the brand as given and the all-capitals name takes it in
    // capitals; all-lowercase text is left alone. An empty brand removes the name but keeps the
    // space after it, and a brand equal to the name must not be replaced again without end.
    const std::vector<row> rows = {
        {"Install Quarvo", "Acme", "Install Quarvo"},
        {"Dravenco Quarvo", "Acme", "Acme Quarvo"},
        {"DRAVENCO QUARVO by Dravenco", "Acme", "ACME QUARVO by Acme"},
        {"Tessorin and TESSORIN", "Brisk", "Brisk and BRISK"},
        {"dravenco stays (case-sensitive)", "Acme", "dravenco stays (case-sensitive)"},
        {"Dravenco Quarvo", "", " Quarvo"},
        {"DravencoDravenco", "Dravenco", "DravencoDravenco"},
        {"Dravenco", "Ünïcode", "Ünïcode"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text + " / " + r.brand);
        EXPECT_EQ(r.expected, with_brand(r.text, r.brand));
    }
}

TEST(error_texts, keys_by_update_error_code)
{
    // 600 to 602 form the summary group, with 603 as the first code past it; zero, negative and
    // unlisted codes fall back to the generic key.
    const std::vector<std::pair<int, std::string>> rows = {
        {2, "INSTALLER_ERROR_INITIALIZE"}, {8, "INSTALLER_ERROR_INITIALIZE"}, {9, "INSTALLER_ERROR_INITIALIZE"},
        {5, "INSTALLER_ERROR_WRITE"},      {6, "INSTALLER_ERROR_TIMEOUT"},    {600, "INSTALLER_ERROR_SUMMARY"},
        {601, "INSTALLER_ERROR_SUMMARY"},  {602, "INSTALLER_ERROR_SUMMARY"},  {1, "INSTALLER_ERROR_GENERIC"},
        {3, "INSTALLER_ERROR_GENERIC"},    {7, "INSTALLER_ERROR_GENERIC"},    {603, "INSTALLER_ERROR_GENERIC"},
        {700, "INSTALLER_ERROR_GENERIC"},  {0, "INSTALLER_ERROR_GENERIC"},    {-1, "INSTALLER_ERROR_GENERIC"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.first);
        EXPECT_EQ(r.second, error_message_key(r.first));
        // A key the English table lacks would leave the window without a text for that error, so
        // each expected key is looked up there too.
        EXPECT_TRUE(vyro::appkit::strings_table::english().contains(r.second));
    }
}

TEST(legacy_versions, older_than_8_98_blocks)
{
    struct row {
        std::string version;
        long long major, minor;
        bool blocks;
    };
    // The minor number is read from the third character on, over at most four characters, up to
    // the first non-digit: "8.0098" gives 98, the long row of nines gives 9999, and "10.1.2" gives
    // 0 because its third character is a full stop. Versions compare as number pairs, not
    // decimals, so "8.9" is 8 and 9, older than 8.98, and blocks. Unreadable or empty parts count
    // as 0.
    const std::vector<row> rows = {
        {"8.98.306", 8, 98, false}, {"8.97.12", 8, 97, true}, {"8.5.10", 8, 5, true},
        {"9.02.65", 9, 2, false},   {"10.1.2", 1, 0, true},  // the major number is the first character alone
        {"8.99", 8, 99, false},     {"8.9", 8, 9, true},     // shorter than six characters: read as far as it goes
        {"8.", 8, 0, true},         {"9", 9, 0, false},       {"", 0, 0, true},
        {"x.99", 0, 99, true},      {"8.0098", 8, 98, false}, {"8.99999999999999999999999", 8, 9999, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE("'" + r.version + "'");
        const auto version = read_legacy_version(r.version);
        EXPECT_EQ(r.major, version.major);
        EXPECT_EQ(r.minor, version.minor);
        EXPECT_EQ(r.blocks, legacy_version_blocks(r.version));
    }
    // Forty nines do not fit in a long long; the result stops at the largest value instead of
    // overflowing.
    EXPECT_EQ(std::numeric_limits<long long>::max(), leading_integer(std::string(40, '9')));
}

}  // namespace
}  // namespace vyro::osx
