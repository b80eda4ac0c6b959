// The text forms of Timestamp, Duration and FieldMask against the protobuf
// library's own JSON reader and printer: tables of the edge cases with the
// values they stand for, then sweeps of many texts and values where both
// must agree, and the few places where this side refuses on purpose.
#include "protobuf_json_well_known.hpp"

#include <random>
#include <string>
#include <vector>

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/field_mask.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace gp = google::protobuf;
namespace wk = vyro::util::protobuf::well_known;

// The library reading `text` as the content of a JSON string.
template <typename Message>
bool library_reads(const std::string& text, Message& message)
{
    // Dumping through nlohmann adds the quotes and escapes quotes, control characters and NUL, so
    // the library's parser gets exactly the characters of `text`. The dump throws on invalid
    // UTF-8, so a case with bytes above 0x7f must hold complete sequences.
    return gp::util::JsonStringToMessage(nlohmann::json(text).dump(), &message).ok();
}

// The library's text of a message, without the JSON string's quotes; false
// when it refuses.
bool library_writes(const gp::Message& message, std::string& text)
{
    std::string json;
    // A refusal leaves `text` as the caller had it, so callers compare it only after this returned
    // true.
    if (!gp::util::MessageToJsonString(message, &json).ok())
        return false;
    // Parsing undoes the quotes and any escapes the printer added. The result replaces the old
    // content of `text`, unlike the functions under test, which append.
    text = nlohmann::json::parse(json).get<std::string>();
    return true;
}

// One row for a reader. With `read` false the two numbers are not compared with anything, so
// refused rows carry zeros as fillers.
struct time_case {
    std::string text;
    bool read;
    std::int64_t seconds;
    std::int32_t nanos;
    // Refused here, read there: see the header.
    bool library_reads_it = false;
};

// `read` is called with the text and references to seconds and nanos, and returns whether it took
// the text. `Message` is the library type to fill from the same text; it needs `seconds()` and
// `nanos()`.
template <typename Message, typename Read>
void expect_read(const std::vector<time_case>& cases, Read read)
{
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        // Start values that no row of the tables expects. A reader that stored part of its result
        // before refusing is caught below, and so is one that accepts "0s" without setting both
        // outputs.
        std::int64_t seconds = 123;
        std::int32_t nanos = 456;
        // A failed ASSERT leaves this helper at once, so the later rows of the table are not run;
        // the trace above names the row that stopped it.
        ASSERT_EQ(c.read, read(c.text, seconds, nanos));
        if (c.read) {
            EXPECT_EQ(c.seconds, seconds);
            EXPECT_EQ(c.nanos, nanos);
        } else {
            EXPECT_EQ(123, seconds) << "a refused text changed the result";
            EXPECT_EQ(456, nanos);
        }
        Message library;
        // Without the flag both sides must give the same answer. With it the library has to accept
        // the text, so a library that begins to refuse it fails here too; the value it read is not
        // compared.
        EXPECT_EQ(c.read || c.library_reads_it, library_reads(c.text, library));
        if (c.read) {
            EXPECT_EQ(c.seconds, library.seconds());
            EXPECT_EQ(c.nanos, library.nanos());
        }
    }
}

TEST(well_known_timestamp, texts_are_read_as_the_library_reads_them)
{
    using namespace std::string_literals;
    // Nanos count forward from the second, also before 1970: half a second before the epoch is -1
    // and 500000000. An offset is subtracted: +23:59 is 23*3600 + 59*60 = 86340 seconds, giving
    // -86340, and the .5 stays positive. The year limits hold for the date as written, before the
    // offset, so +01:00 in year 1 gives -62135600400, below the lowest value that is written. The
    // `s` suffix keeps what follows an embedded NUL; a plain literal would be cut there and test
    // another text.
    expect_read<gp::Timestamp>(
        {
            {"1970-01-01T00:00:00Z", true, 0, 0},
            {"1970-01-01T00:00:00z", false, 0, 0},
            {"1970-01-01t00:00:00Z", false, 0, 0},
            {"1970-01-01 00:00:00Z", false, 0, 0},
            {"1970-01-01T00:00:00", false, 0, 0},
            {"", false, 0, 0},
            // fractions of every length, past nine digits dropped, never
            // rounded; a '.' needs a digit
            {"1970-01-01T00:00:00.1Z", true, 0, 100000000},
            {"1970-01-01T00:00:00.12Z", true, 0, 120000000},
            {"1970-01-01T00:00:00.123Z", true, 0, 123000000},
            {"1970-01-01T00:00:00.1234Z", true, 0, 123400000},
            {"1970-01-01T00:00:00.123456Z", true, 0, 123456000},
            {"1970-01-01T00:00:00.000000001Z", true, 0, 1},
            {"1970-01-01T00:00:00.999999999Z", true, 0, 999999999},
            {"1970-01-01T00:00:00.9999999999999Z", true, 0, 999999999},
            {"1970-01-01T00:00:00.000000000000000000009Z", true, 0, 0},
            {"1970-01-01T00:00:00.Z", false, 0, 0},
            {"1970-01-01T00:00:00.1e1Z", false, 0, 0},
            {"1970-01-01T00:00:00.-1Z", false, 0, 0},
            // offsets: ahead of UTC is earlier; hours to 23, one digit each
            // at least
            {"1970-01-01T00:00:00+01:00", true, -3600, 0},
            {"1970-01-01T00:00:00-01:30", true, 5400, 0},
            {"1970-01-01T00:00:00+1:0", true, -3600, 0},
            {"1970-01-01T00:00:00-00:00", true, 0, 0},
            {"1970-01-01T00:00:00.5+23:59", true, -86340, 500000000},
            {"1970-01-01T00:00:00+24:00", false, 0, 0},
            {"1970-01-01T00:00:00+00:60", false, 0, 0},
            {"1970-01-01T00:00:00+0100", false, 0, 0},
            {"1970-01-01T00:00:00+01", false, 0, 0},
            {"1970-01-01T00:00:00+001:00", false, 0, 0},
            {"1970-01-01T00:00:00Z+01:00", false, 0, 0},
            {"1970-01-01T00:00:00 +01:00", false, 0, 0},
            // fields of fewer digits; no leap second, no 24:00, real days
            {"1970-1-1T1:1:1Z", true, 3661, 0},
            {"1-01-01T00:00:00Z", true, -62135596800, 0},
            {"197-01-01T00:00:00Z", true, -55950393600, 0},
            {"1970-001-01T00:00:00Z", false, 0, 0},
            {"1970-01-01T00:00:60Z", false, 0, 0},
            {"1970-01-01T24:00:00Z", false, 0, 0},
            {"1970-01-01T00:60:00Z", false, 0, 0},
            {"1970-00-01T00:00:00Z", false, 0, 0},
            {"1970-13-01T00:00:00Z", false, 0, 0},
            {"1970-01-00T00:00:00Z", false, 0, 0},
            {"1970-01-32T00:00:00Z", false, 0, 0},
            {"1970-02-29T00:00:00Z", false, 0, 0},
            {"1972-02-29T00:00:00Z", true, 68169600, 0},
            {"1900-02-29T00:00:00Z", false, 0, 0},
            {"2000-02-29T00:00:00Z", true, 951782400, 0},
            {"1970-04-31T00:00:00Z", false, 0, 0},
            // the years 1 to 9999, and an offset past them
            {"0000-01-01T00:00:00Z", false, 0, 0},
            {"0001-01-01T00:00:00Z", true, -62135596800, 0},
            {"9999-12-31T23:59:59.999999999Z", true, 253402300799, 999999999},
            {"10000-01-01T00:00:00Z", false, 0, 0},
            {"0001-01-01T00:00:00+01:00", true, -62135600400, 0},
            {"9999-12-31T23:59:59-01:00", true, 253402304399, 0},
            {"1969-12-31T23:59:59.5Z", true, -1, 500000000},
            // nothing around it: no sign, no space
            {"+1970-01-01T00:00:00Z", false, 0, 0},
            {"-1970-01-01T00:00:00Z", false, 0, 0},
            {" 1970-01-01T00:00:00Z", false, 0, 0},
            {"1970-01-01T00:00:00Z ", false, 0, 0},
            {"1970-01-01T00:00:00ZZ", false, 0, 0},
            {"1970-01-+1T00:00:00Z", false, 0, 0},
            {"1970-01-01T00:00: 0Z", false, 0, 0},
            // the library stops at a NUL
            {"1970-01-01T00:00:00Z\0garbage"s, false, 0, 0, true},
            {"1970-01-01T00:00:00Z\0"s, false, 0, 0, true},
            {"1970-01-01T00:00:0\0"s, false, 0, 0},
        },
        wk::timestamp_from_text);
}

TEST(well_known_duration, texts_are_read_as_the_library_reads_them)
{
    // The sign belongs to seconds and nanos alike, so "-0.5s" is 0 and -500000000: zero seconds
    // cannot carry it. The limit applies to the whole seconds alone, which is why .999999999 may
    // follow 315576000000. For the wrapped rows, 18446743758133551616 is 2^64 - 315576000000,
    // which as a signed number is -315576000000, still in range; one less gives -315576000001 and
    // is refused on both sides.
    expect_read<gp::Duration>(
        {
            {"0s", true, 0, 0},
            {"1s", true, 1, 0},
            {"-1s", true, -1, 0},
            {"-0s", true, 0, 0},
            {"-0.0s", true, 0, 0},
            {"1.s", true, 1, 0},
            {"-0.5s", true, 0, -500000000},
            {"-1.5s", true, -1, -500000000},
            {"+1s", true, 1, 0},
            {"-+1s", true, -1, 0},
            {"1.000000001s", true, 1, 1},
            {"1.05s", true, 1, 50000000},
            {"0.999999999s", true, 0, 999999999},
            {"-0.000000001s", true, 0, -1},
            {"01s", true, 1, 0},
            {"00000000000000000000001s", true, 1, 0},
            // more than nine digits only when all are zero
            {"1.0000000000s", true, 1, 0},
            {"1.00000000000000000000s", true, 1, 0},
            {"1.0000000001s", false, 0, 0},
            {"1.1000000000s", false, 0, 0},
            // spaces around the seconds, and only there
            {" 1s", true, 1, 0},
            {"  1  s", true, 1, 0},
            {"- 1s", true, -1, 0},
            {" +1s", true, 1, 0},
            {"1 .5s", true, 1, 500000000},
            {" -1s", false, 0, 0},
            {"+ 1s", false, 0, 0},
            {"1 1s", false, 0, 0},
            {"1. 5s", false, 0, 0},
            {"1.5 s", false, 0, 0},
            {"1s ", false, 0, 0},
            {"\t1s", false, 0, 0},
            {"\n1s", false, 0, 0},
            // the form
            {"1S", false, 0, 0},
            {"1", false, 0, 0},
            {"s", false, 0, 0},
            {"", false, 0, 0},
            {"-s", false, 0, 0},
            {".5s", false, 0, 0},
            {"-.5s", false, 0, 0},
            {".s", false, 0, 0},
            {"--1s", false, 0, 0},
            {"+-1s", false, 0, 0},
            {"1.-5s", false, 0, 0},
            {"1.-0s", false, 0, 0},
            {"1.+5s", false, 0, 0},
            {"1..5s", false, 0, 0},
            {"1.5.5s", false, 0, 0},
            {"1.5ss", false, 0, 0},
            {"1e3s", false, 0, 0},
            {"1.5e0s", false, 0, 0},
            {"0x10s", false, 0, 0},
            {"1,5s", false, 0, 0},
            // 10,000 years either way
            {"315576000000s", true, 315576000000, 0},
            {"315576000000.999999999s", true, 315576000000, 999999999},
            {"-315576000000.999999999s", true, -315576000000, -999999999},
            {"315576000001s", false, 0, 0},
            {"-315576000001s", false, 0, 0},
            {"9223372036854775807s", false, 0, 0},
            {"9223372036854775808s", false, 0, 0},
            {"18446744073709551616s", false, 0, 0},
            {"99999999999999999999s", false, 0, 0},
            // the library wraps these round to -1 s and 1 s
            {"18446744073709551615s", false, 0, 0, true},
            {"-18446744073709551615s", false, 0, 0, true},
            {"18446743758133551616s", false, 0, 0, true},
            {"18446743758133551615s", false, 0, 0},
        },
        wk::duration_from_text);
}

// One row for a writer. An empty text can stand for refusal because an accepted time never has an
// empty text: even zero gives "0s" or a full date.
struct print_case {
    std::int64_t seconds;
    std::int32_t nanos;
    std::string text;  // empty: refused
    // Written there, as another value: see the header.
    bool library_writes_it = false;
};

template <typename Message, typename Print>
void expect_written(const std::vector<print_case>& cases, Print print)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + " s, " + std::to_string(c.nanos) + " ns");
        // The text put in beforehand shows two rules of the writers: they append to what is there,
        // and a refusal adds nothing, not even a sign or the whole seconds.
        std::string text = "before:";
        ASSERT_EQ(!c.text.empty(), print(c.seconds, c.nanos, text));
        EXPECT_EQ("before:" + c.text, text);
        Message message;
        message.set_seconds(c.seconds);
        message.set_nanos(c.nanos);
        std::string library;
        // The answers are settled before the texts are compared, as `library` stays empty after a
        // refusal. Where the library writes a value refused here, its text is not looked at.
        ASSERT_EQ(!c.text.empty() || c.library_writes_it, library_writes(message, library));
        if (!c.text.empty()) {
            EXPECT_EQ(c.text, library);
        }
    }
}

TEST(well_known_timestamp, values_are_written_as_the_library_writes_them)
{
    // A fraction takes no digits or three, six or nine, the fewest that lose nothing: 100000000
    // gives ".100", 1000 gives ".000001", 10 gives ".000000010". Nanos must lie in 0 to 999999999
    // whatever the seconds are, so 1 and -1 is refused although the sum is after the epoch. One
    // nanosecond before 1970 is -1 and 999999999.
    expect_written<gp::Timestamp>(
        {
            {0, 0, "1970-01-01T00:00:00Z"},
            {0, 1, "1970-01-01T00:00:00.000000001Z"},
            {0, 10, "1970-01-01T00:00:00.000000010Z"},
            {0, 1000, "1970-01-01T00:00:00.000001Z"},
            {0, 1000000, "1970-01-01T00:00:00.001Z"},
            {0, 100000000, "1970-01-01T00:00:00.100Z"},
            {0, 120000000, "1970-01-01T00:00:00.120Z"},
            {0, 123456000, "1970-01-01T00:00:00.123456Z"},
            {0, 999999999, "1970-01-01T00:00:00.999999999Z"},
            {-1, 999999999, "1969-12-31T23:59:59.999999999Z"},
            {951782400, 0, "2000-02-29T00:00:00Z"},
            {-2208988800, 0, "1900-01-01T00:00:00Z"},
            {-62135596800, 0, "0001-01-01T00:00:00Z"},
            {253402300799, 999999999, "9999-12-31T23:59:59.999999999Z"},
            {-62135596801, 0, ""},
            {253402300800, 0, ""},
            {INT64_MIN, 0, ""},
            {INT64_MAX, 0, ""},
            {0, -1, ""},
            {1, -1, ""},
            {0, 1000000000, ""},
            {0, INT32_MIN, ""},
        },
        wk::timestamp_text);
}

TEST(well_known_duration, values_are_written_as_the_library_writes_them)
{
    // Digits are grouped in threes as for timestamps. The nanos lie within 999999999 either way
    // and must not oppose the sign of the seconds; with zero seconds they alone decide it, so 0
    // and -500000000 is "-0.500s".
    expect_written<gp::Duration>(
        {
            {0, 0, "0s"},
            {1, 0, "1s"},
            {-1, 0, "-1s"},
            {0, 1, "0.000000001s"},
            {0, -1, "-0.000000001s"},
            {0, 10, "0.000000010s"},
            {0, -500000000, "-0.500s"},
            {1, 500000000, "1.500s"},
            {-1, -500000000, "-1.500s"},
            {1, 1000, "1.000001s"},
            {315576000000, 999999999, "315576000000.999999999s"},
            {-315576000000, -999999999, "-315576000000.999999999s"},
            {315576000001, 0, ""},
            {-315576000001, 0, ""},
            {INT64_MIN, 0, ""},
            {0, 1000000000, ""},
            {0, -1000000000, ""},
            // opposite signs: refused there one way, written as another
            // value the other ("1.294967295s")
            {-1, 1, ""},
            {1, -1, "", true},
            {5, -500000000, "", true},
        },
        wk::duration_text);
}

// Every text of the mask's alphabet up to a length, by the library and by
// this side, in both directions: the conversions are defined by what the
// library does, letter by letter.
void expect_masks_as_library(const std::string& alphabet, std::size_t longest)
{
    // A list that is also the queue of work, begun with the empty text. Six letters and a longest
    // length of five give 1 + 6 + 36 + 216 + 1296 + 7776 = 9331 texts.
    std::vector<std::string> texts = {""};
    // The size is read again on each pass because the body appends. The loop ends since texts of
    // the longest length are not extended.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // A copy, not a reference: appending below may move the vector's storage while the text is
        // still in use.
        const std::string text = texts[i];
        if (text.size() < longest)
            for (const char c : alphabet)
                texts.push_back(text + c);
        SCOPED_TRACE("\"" + text + "\"");
        gp::FieldMask library;
        ASSERT_TRUE(library_reads(text, library));
        // A path put in beforehand shows that reading replaces the vector, where the text writers
        // append. For the empty text the result must be no paths at all.
        std::vector<std::string> ours = {"before"};
        ASSERT_TRUE(wk::field_mask_from_text(text, ours));
        ASSERT_EQ(std::vector<std::string>(library.paths().begin(), library.paths().end()), ours);
        // Written as the library writes it when that reads back as the
        // path, refused when it does not.
        gp::FieldMask mask;
        // The whole text becomes a single path, commas included, so paths that no mask text can
        // express are tried as well.
        mask.add_paths(text);
        std::string library_text;
        ASSERT_TRUE(library_writes(mask, library_text));
        gp::FieldMask back;
        // "a_b" is written as "aB" and comes back as "a_b", so it must be written here. "a,b"
        // cannot come back as one path since reading splits at commas, and the empty path comes
        // back as no path. The size is tested before `paths(0)`, which needs an element.
        const bool reads_back = library_reads(library_text, back) && back.paths_size() == 1 && back.paths(0) == text;
        std::string written = "x";
        ASSERT_EQ(reads_back, wk::field_mask_path_text(text, written));
        // On success the text is added after the "x"; on refusal the "x" must be left alone.
        EXPECT_EQ(reads_back ? "x" + library_text : "x", written);
    }
}

TEST(well_known_field_mask, every_short_path_is_converted_as_the_library_converts_it)
{
    // The work grows as a power of the alphabet. Both sets together have nine characters, which
    // would make 59049 texts of length five alone, against 15552 for the two runs; a sixth letter
    // of length would add 46656 texts to each.
    expect_masks_as_library("aB_.1,", 5);
    expect_masks_as_library("aAbB_ ", 5);
}

TEST(well_known_field_mask, masks_read_and_written)
{
    // A capital gets an underscore after a small letter, digit or other character, or when a small
    // letter follows it, but not at the start or after a dot: in "fooBAR" only the B gets one, in
    // "ABc" the B does though it follows a capital. The literal before "B" is split because B is a
    // hex digit and would otherwise become part of the \xa9 escape.
    const struct {
        std::string text;
        std::vector<std::string> paths;
    } reads[] = {
        {"", {}},
        {",", {}},
        {"a,,b,", {"a", "b"}},
        {"fooBar,bazQux", {"foo_bar", "baz_qux"}},
        {"FooBar", {"foo_bar"}},
        {"fooBAR", {"foo_bar"}},
        {"aBC", {"a_bc"}},
        {"ABc", {"a_bc"}},
        {"foo1Bar", {"foo1_bar"}},
        {"foo.barBaz.Qux", {"foo.bar_baz.qux"}},
        {"foo_bar", {"foo_bar"}},
        {"a B", {"a _b"}},
        {"\xc3\xa9"
         "B",
         {"\xc3\xa9_b"}},
        {" a", {" a"}},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE("\"" + r.text + "\"");
        std::vector<std::string> paths = {"before"};
        ASSERT_TRUE(wk::field_mask_from_text(r.text, paths));
        EXPECT_EQ(r.paths, paths);
    }
    // Refusal needs a mark of its own here, as the empty mask is rightly written as an empty text.
    // One bad path refuses the whole mask. {"a", ""} would give "a,", which reads as the single
    // path "a", and in "a_1" the digit has no capital form to carry the underscore.
    const struct {
        std::vector<std::string> paths;
        std::string text;  // "!": refused
    } writes[] = {
        {{}, ""},
        {{"a"}, "a"},
        {{"foo_bar", "baz_qux.a_b"}, "fooBar,bazQux.aB"},
        {{"foo1_bar"}, "foo1Bar"},
        {{"a.b", "c"}, "a.b,c"},
        {{"\xc3\xa9_b"},
         "\xc3\xa9"
         "B"},
        // what would read back as another mask
        {{""}, "!"},
        {{"a", ""}, "!"},
        {{"a,b"}, "!"},
        {{"foo__bar"}, "!"},
        {{"FooBar"}, "!"},
        {{"fooBar"}, "!"},
        {{"foo_"}, "!"},
        {{"_foo"}, "!"},
        {{"a_1"}, "!"},
        {{"a", "foo_Bar"}, "!"},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(::testing::PrintToString(w.paths));
        std::string text = "before:";
        const bool written = wk::field_mask_text(w.paths, text);
        EXPECT_EQ(w.text != "!", written);
        // After a refusal nothing may remain of the paths before the bad one, as with "a" ahead of
        // "foo_Bar".
        EXPECT_EQ(written ? "before:" + w.text : "before:", text);
    }
}

// Texts near the valid ones, each changed in a few places: both read them
// alike, or both refuse; the texts with a NUL aside (see above).
TEST(well_known_time, texts_near_valid_ones_are_read_as_the_library_reads_them)
{
    // A fixed seed makes a failure come back in the next run of the same build. Changing the
    // number or order of the draws changes all texts after that point.
    std::mt19937_64 random(89);
    // What the valid forms are made of, and what is easily taken for it: small t and z, the e of
    // an exponent, a comma, blanks other than the space, and NUL.
    const std::string changes = std::string("0123456789-+:.TtZzs ,\t\r\v\fe", 27) + '\0';
    const auto change = [&](std::string text) {
        // Zero to three edits; with zero the text stays as it is, so the unchanged forms are tried
        // as well.
        for (auto n = random() % 4; n > 0; --n) {
            // The position may be one past the last character, so an insertion can append. The + 1
            // also keeps the divisor from being zero when earlier edits have emptied the text, as
            // two erasures can do to "0s".
            const std::size_t at = random() % (text.size() + 1);
            const char c = changes[random() % changes.size()];
            switch (random() % 3) {
            case 0:
                text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
                break;
            case 1:
                if (at < text.size())
                    text.erase(at, 1);
                break;
            default:
                // Past the end there is no character to replace, and storing there would be
                // undefined, so this edit then does nothing.
                if (at < text.size())
                    text[at] = c;
            }
        }
        return text;
    };
    // Starting points close to the rules: the first and last year, where one more digit leaves the
    // range, a nine-digit fraction with an offset, and short fields with a fraction whose only
    // nonzero digit is dropped.
    const std::vector<std::string> times = {"1970-01-01T00:00:00Z", "2024-02-29T23:59:59.123456789+05:30",
                                            "0001-01-01T00:00:00.5-00:01", "9999-12-31T23:59:59Z",
                                            "1-1-1T1:1:1.000000000001Z"};
    // Spaced forms are included so that edits move spaces to places where they are refused, and
    // the largest value so that one more digit goes past the limit.
    const std::vector<std::string> durations = {"0s",    "1.5s",    "-1.000000001s", "315576000000.999999999s",
                                                "-0.5s", " +1 .5s", "-  12  s",      "1.0000000000s"};
    int read = 0;
    for (int i = 0; i < 30000; ++i) {
        const std::string time = change(times[random() % times.size()]);
        SCOPED_TRACE(nlohmann::json(time).dump());
        std::int64_t seconds = 0;
        std::int32_t nanos = 0;
        gp::Timestamp timestamp;
        // The library stops at a NUL while this side refuses the text, so a NUL anywhere turns the
        // expected answer into a refusal.
        const bool library = library_reads(time, timestamp) && time.find('\0') == std::string::npos;
        ASSERT_EQ(library, wk::timestamp_from_text(time, seconds, nanos));
        if (library) {
            ++read;
            ASSERT_EQ(timestamp.seconds(), seconds);
            ASSERT_EQ(timestamp.nanos(), nanos);
        }
        const std::string text = change(durations[random() % durations.size()]);
        SCOPED_TRACE(nlohmann::json(text).dump());
        gp::Duration duration;
        const bool library_duration = library_reads(text, duration);
        // No exception is made for durations: a text with a NUL must get the same answer from
        // both. `seconds` and `nanos` may still hold the timestamp's values, which does no harm as
        // they are compared only after a successful read.
        ASSERT_EQ(library_duration, wk::duration_from_text(text, seconds, nanos));
        if (library_duration) {
            ++read;
            ASSERT_EQ(duration.seconds(), seconds);
            ASSERT_EQ(duration.nanos(), nanos);
        }
    }
    // Both kinds of answer were met, many times.
    EXPECT_GT(read, 5000);
    // There are 60000 answers in all, so the two bounds ask for more than 5000 reads and more than
    // 5000 refusals. Without them the sweep would pass even if the edits spoiled every text and
    // both sides refused everything.
    EXPECT_LT(read, 55000);
}

// Values across the whole range and past it: the same text, or both refuse.
TEST(well_known_time, values_are_written_as_the_library_writes_them)
{
    std::mt19937_64 random(13);
    // Values where the answer or the date changes: the limits of both types, and the ends of days
    // next to the epoch.
    const std::vector<std::int64_t> edges = {0,
                                             86399,
                                             -86400,
                                             wk::timestamp_min_seconds,
                                             wk::timestamp_max_seconds,
                                             wk::duration_max_seconds,
                                             -wk::duration_max_seconds};
    for (int i = 0; i < 20000; ++i) {
        // Seconds from -350000000000 to 349999999999, wider than the 315576000000 of a duration
        // either way, so both types meet values in range and out of it.
        std::int64_t seconds = static_cast<std::int64_t>(random() % 700000000000) - 350000000000;
        // Every third value lies within two seconds of an edge. Uniform draws over so wide a range
        // would hardly ever hit the last accepted second or the first refused one.
        if (i % 3 == 0)
            seconds = edges[random() % edges.size()] + static_cast<std::int64_t>(random() % 5) - 2;
        std::int32_t nanos = static_cast<std::int32_t>(random() % 1000000000);
        // Cut to whole milliseconds, 123456789 becomes 123000000, which is written with three
        // digits. Uniform nanos nearly always need all nine.
        if (i % 4 == 0)
            nanos = static_cast<std::int32_t>(nanos / 1000000 * 1000000);
        // Negated after the cut, so both lengths of fraction occur with a minus. Timestamps refuse
        // these unless the nanos are zero; durations need them beside negative seconds.
        if (i % 5 == 0)
            nanos = -nanos;
        SCOPED_TRACE(std::to_string(seconds) + " s, " + std::to_string(nanos) + " ns");
        gp::Timestamp timestamp;
        timestamp.set_seconds(seconds);
        timestamp.set_nanos(nanos);
        std::string library;
        std::string ours;
        const bool library_wrote = library_writes(timestamp, library);
        // `ours` is new in each round and therefore empty, so the appended text can be compared
        // directly with the library's.
        ASSERT_EQ(library_wrote, wk::timestamp_text(seconds, nanos, ours));
        if (library_wrote) {
            ASSERT_EQ(library, ours);
        }
        gp::Duration duration;
        duration.set_seconds(seconds);
        duration.set_nanos(nanos);
        // The writer appends, so the timestamp's text has to go first or it would stand in front
        // of the duration's.
        ours.clear();
        // Opposite signs the library writes are a value of its own (above).
        const bool library_wrote_duration = library_writes(duration, library) && !(seconds > 0 && nanos < 0);
        // Only positive seconds with negative nanos need the exception. The library itself refuses
        // the other mix, and zero seconds with negative nanos is a proper value such as "-0.500s".
        ASSERT_EQ(library_wrote_duration, wk::duration_text(seconds, nanos, ours));
        // After a refusal `library` may still hold the timestamp's text, so it is compared only
        // when the duration was written.
        if (library_wrote_duration) {
            ASSERT_EQ(library, ours);
        }
    }
}

}  // namespace
