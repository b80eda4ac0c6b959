/*
 * Checks that XML and binary property lists read into the same values, and that malformed or
 * oversized input is refused without a crash. The parameterised tests write one Python literal in
 * both forms and compare the values read; the plist_value test covers conversion to int without
 * any file. The hostile tests mostly build their bytes by hand, with binary_array and binary_plist
 * for the binary form, because an ordinary writer would not produce them. Many pair a refused
 * input with a similar one that must be read, so that a reader refusing everything would fail too.
 */
#include "vyro/foundation/property_list.hpp"

#include <climits>
#include <fstream>

#include "vyro/testing/plist.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

using vyro::foundation::plist_value;
using vyro::testing::write_plist;

// The parameter picks the form that write_plist produces: false for XML, true for binary.
class property_list_test : public vyro::testing::scratch_root_test, public ::testing::WithParamInterface<bool> {};

TEST_P(property_list_test, reads_every_kind_that_plistlib_writes)
{
    auto file = m_root / "Info.plist";
    // The doubled backslashes leave the escapes for Python to interpret, so the blob's zero byte
    // never appears in the C++ string.
    ASSERT_TRUE(write_plist(file,
                            "{'CFBundleVersion': '1.2.3', 'count': 42, 'negative': -7, 'big': 2**40,"
                            " 'ratio': 2.5, 'flag': True, 'blob': b'\\x00\\x01\\xff',"
                            " 'when': datetime.datetime(2001, 1, 2, 0, 0, 0),"
                            " 'list': ['a', 1, {'k': 'v'}], 'name': 'Gr\\u00fc\\u00dfe',"
                            " 'empty': {}}",
                            GetParam()));
    auto value = vyro::foundation::read_property_list(file);
    ASSERT_TRUE(value.has_value());
    ASSERT_TRUE(value->is_dictionary());
    // The keys are expected in the order the literal lists them, which is not alphabetical, so
    // neither the writer nor the reader may sort them.
    EXPECT_EQ((std::vector<std::string>{"CFBundleVersion", "count", "negative", "big", "ratio", "flag", "blob", "when",
                                        "list", "name", "empty"}),
              value->keys());
    EXPECT_EQ("1.2.3", *value->find("CFBundleVersion")->as_string());
    EXPECT_EQ(42, value->find("count")->as_integer());
    EXPECT_EQ(-7, value->find("negative")->as_integer());
    // 2^40 does not fit 32 bits, so this fails if integers are narrowed on the way in.
    EXPECT_EQ(std::int64_t(1) << 40, value->find("big")->as_integer());
    EXPECT_EQ(2.5, value->find("ratio")->as_real());
    EXPECT_EQ(true, value->find("flag")->as_boolean());
    // The explicit length is needed: the data starts with a zero byte, and without it the expected
    // string would be empty.
    EXPECT_EQ(std::string("\x00\x01\xff", 3), *value->find("blob")->as_data());
    EXPECT_EQ(plist_value::kind::date, value->find("when")->type());
    const plist_value& list = *value->find("list");
    ASSERT_EQ(3u, list.items().size());
    EXPECT_EQ("a", *list.items()[0].as_string());
    EXPECT_EQ(1, list.items()[1].as_integer());
    EXPECT_EQ("v", *list.items()[2].find("k")->as_string());
    // The expected text is UTF-8. The literal is split before "e" because that letter is a
    // hexadecimal digit and would otherwise be taken into the \x9f escape.
    EXPECT_EQ("Gr\xc3\xbc\xc3\x9f"
              "e",
              *value->find("name")->as_string());
    EXPECT_TRUE(value->find("empty")->is_dictionary());
    EXPECT_EQ(nullptr, value->find("missing"));
    // find on a value that is no dictionary gives null, so lookups can be tried without testing
    // the type first.
    EXPECT_EQ(nullptr, value->find("count")->find("x"));
}

TEST_P(property_list_test, ids_read_alike_as_integers_or_decimal_strings)
{
    auto file = m_root / "ids.plist";
    // 0x46d is 1133 in hexadecimal, so reading 'd' as 0 shows that the prefix is not honoured: the
    // digits stop at the "x". The blank before the number in 'c' is skipped.
    ASSERT_TRUE(write_plist(file, "{'a': 1133, 'b': '1133', 'c': ' 1133', 'd': '0x46d', 'e': -1}", GetParam()));
    auto value = vyro::foundation::read_property_list(file);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(1133, value->find("a")->int_value());
    EXPECT_EQ(1133, value->find("b")->int_value());
    EXPECT_EQ(1133, value->find("c")->int_value());
    EXPECT_EQ(0, value->find("d")->int_value());  // a string is read as decimal only
    EXPECT_EQ(-1, value->find("e")->int_value());
}

// The generator names each instance after its form, so a failure reads "xml" or "binary" and not
// an index.
INSTANTIATE_TEST_SUITE_P(forms, property_list_test, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "binary" : "xml"; });

TEST(plist_value_test, int_value_reads_like_foundation)
{
    struct row {
        plist_value value;
        int expected;
        const char* what;
    };
    // Strings and reals out of range are clamped, but integers are cut to their low 32 bits:
    // "99999999999" gives INT_MAX, while 2^32 + 5 gives 5. Reals are cut toward zero, so -3.9
    // gives -3 and not -4. Data gives 0 even when its bytes are digits.
    const row rows[] = {
        {plist_value::make_string("42"), 42, "digits"},
        {plist_value::make_string("  \t-17abc"), -17, "blanks, sign and trailing text"},
        {plist_value::make_string("+8"), 8, "plus sign"},
        {plist_value::make_string("abc"), 0, "no number"},
        {plist_value::make_string(""), 0, "empty"},
        {plist_value::make_string("99999999999"), INT_MAX, "too large"},
        {plist_value::make_string("-99999999999"), INT_MIN, "too small"},
        {plist_value::make_integer((std::int64_t(1) << 32) + 5), 5, "64-bit truncated"},
        {plist_value::make_integer(-3), -3, "negative integer"},
        {plist_value::make_real(3.9), 3, "real truncated"},
        {plist_value::make_real(-3.9), -3, "negative real truncated"},
        {plist_value::make_real(1e20), INT_MAX, "real clamped"},
        {plist_value::make_boolean(true), 1, "boolean"},
        {plist_value::make_data("12"), 0, "data"},
        {plist_value::make_array({}), 0, "array"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.expected, r.value.int_value());
    }
    // text() writes an integer as its digits but gives nothing for a boolean, although int_value
    // reads that same boolean as 1.
    EXPECT_EQ("12", plist_value::make_integer(12).text());
    EXPECT_EQ("", plist_value::make_boolean(true).text());
}

class hostile_property_list_test : public vyro::testing::scratch_root_test {
protected:
    // Gives the file's bytes unchanged, zero bytes included; a file that cannot be opened reads as
    // an empty string.
    std::string bytes_of(const boost::filesystem::path& file)
    {
        std::ifstream in(file.string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(hostile_property_list_test, every_truncation_of_either_form_is_refused_without_crashing)
{
    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "xml");
        auto file = m_root / "x.plist";
        ASSERT_TRUE(
            write_plist(file, "{'IOKitPersonalities': {'p': {'idVendor': 1133, 'idProduct': '49963'}}}", binary));
        std::string whole = bytes_of(file);
        // The whole file must parse first; otherwise the refusals below would prove nothing about
        // the cuts.
        ASSERT_TRUE(vyro::foundation::parse_property_list(whole).has_value());
        // The XML form is complete once its outer dictionary closes.
        std::size_t complete = binary ? whole.size() : whole.rfind("</dict>");
        // Tries every prefix from the empty one up to one byte short of complete. For XML the
        // longest prefix ends just before the last "</dict>"; for binary it lacks only the final
        // byte, which belongs to the 32-byte trailer that is found from the end of the file.
        for (std::size_t n = 0; n < complete; ++n)
            EXPECT_FALSE(vyro::foundation::parse_property_list(whole.substr(0, n)).has_value()) << n;
    }
}

TEST_F(hostile_property_list_test, deep_nesting_is_refused_and_moderate_nesting_read)
{
    // The two depths lie on either side of plist_limits::max_depth. The exact edge, 512 against
    // 513, is tested with the XML rows further down.
    for (int depth : {100, 2000}) {  // the reader refuses more than 512 levels
        SCOPED_TRACE(depth);
        // XML without indentation: a writer's indentation grows with the
        // square of the depth.
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
        for (int i = 0; i < depth; ++i)
            xml += "<array>";
        xml += "<integer>1</integer>";
        for (int i = 0; i < depth; ++i)
            xml += "</array>";
        xml += "</plist>\n";
        EXPECT_EQ(depth == 100, vyro::foundation::parse_property_list(xml).has_value());

        // The same nesting again in binary form, where it lies in references between objects and
        // not in tags, so it has to be measured in another way.
        auto file = m_root / "deep.plist";
        // plistlib's binary writer recurses once per level: give it room.
        ASSERT_TRUE(vyro::testing::run_python(
            "import plistlib, sys, threading\n"
            "sys.setrecursionlimit(10**6)\n"
            "threading.stack_size(1 << 29)\n"
            "def build():\n"
            "    v = 1\n"
            "    for _ in range(" +
                std::to_string(depth) +
                "): v = [v]\n"
                "    open(sys.argv[1], 'wb').write(plistlib.dumps(v, fmt=plistlib.FMT_BINARY))\n"
                "t = threading.Thread(target=build)\n"
                "t.start()\n"
                "t.join()\n",
            file));
        EXPECT_EQ(depth == 100, vyro::foundation::read_property_list(file).has_value());
    }
}

TEST_F(hostile_property_list_test, binary_cycle_is_refused)
{
    // An array (object 0) whose one element is itself.
    std::string bytes = "bplist00";
    bytes += "\xA1\x00";  // array of one reference: object 0
    std::size_t table = bytes.size();
    bytes += '\x08';  // offset table: object 0 at byte 8
    // The trailer's counts are eight-byte big-endian numbers, so setting the last byte of each is
    // enough for values below 256.
    std::string trailer(32, '\0');
    trailer[6] = 1;   // offset size
    trailer[7] = 1;   // reference size
    trailer[15] = 1;  // one object
    trailer[23] = 0;  // top object 0
    trailer[31] = static_cast<char>(table);
    bytes += trailer;
    EXPECT_FALSE(vyro::foundation::parse_property_list(bytes).has_value());
}

// A binary property list from its objects (already encoded), with two-byte
// references and four-byte offsets.
std::string binary_plist(const std::vector<std::string>& objects, std::uint64_t top = 0)
{
    std::string bytes = "bplist00";
    std::vector<std::uint32_t> offsets;
    for (const auto& object : objects) {
        // Taken before the object is appended, so it is the position of the object's first byte:
        // object 0 is at 8, right after the header. An object's number is its index in the vector,
        // and that is what references use.
        offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
        bytes += object;
    }
    std::uint64_t table = bytes.size();
    for (std::uint32_t offset : offsets)
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes += static_cast<char>((offset >> shift) & 0xFF);
    std::string trailer(32, '\0');
    // These two widths must match what is written: four bytes for each offset in the loop above,
    // and two for each reference in binary_array. Objects encoded by hand for this helper need
    // two-byte references as well.
    trailer[6] = 4;
    trailer[7] = 2;
    // Writes eight bytes big-endian, filling from the last byte back. The fields at 8, 16 and 24
    // are the object count, the top object and the position of the offset table.
    auto put = [&](std::size_t at, std::uint64_t value) {
        for (int i = 7; i >= 0; --i, value >>= 8)
            trailer[at + i] = static_cast<char>(value & 0xFF);
    };
    put(8, objects.size());
    put(16, top);
    put(24, table);
    return bytes + trailer;
}

// An array object of two-byte references.
std::string binary_array(const std::vector<std::uint16_t>& refs)
{
    std::string object;
    // Up to 14 the count fits in the low half of the type byte. There 15 means that an integer
    // object with the count follows, and 0x11 announces one of two bytes: 1000 references begin AF
    // 11 03 E8. Two bytes hold counts up to 65535, so longer lists must be split by the caller.
    if (refs.size() < 15) {
        object += static_cast<char>(0xA0 | refs.size());
    } else {
        object += "\xAF\x11";
        object += static_cast<char>(refs.size() >> 8);
        object += static_cast<char>(refs.size() & 0xFF);
    }
    for (std::uint16_t ref : refs) {
        object += static_cast<char>(ref >> 8);
        object += static_cast<char>(ref & 0xFF);
    }
    return object;
}

TEST_F(hostile_property_list_test, shared_binary_branches_are_refused_before_they_multiply)
{
    // Object i is an array holding object i + 1 twice: 17 objects expand to
    // 2^17 values, 40 to more than memory holds.
    for (int levels : {16, 40}) {
        // With 16 levels the values add up to 1 + 2 + ... + 2^16 = 131071, one below max_nodes, so
        // the value limit alone would not refuse that case. The rule that no container may be
        // reached twice covers it: object 1 is already referred to twice by object 0.
        SCOPED_TRACE(levels);
        std::vector<std::string> objects;
        for (int i = 0; i < levels; ++i)
            objects.push_back(binary_array({static_cast<std::uint16_t>(i + 1), static_cast<std::uint16_t>(i + 1)}));
        objects.push_back("\x09");  // true
        EXPECT_FALSE(vyro::foundation::parse_property_list(binary_plist(objects)).has_value());
    }
}

TEST_F(hostile_property_list_test, shared_binary_scalars_are_read_within_bounds)
{
    // Writers store an equal string once and refer to it from every place.
    auto file = m_root / "shared.plist";
    // Sharing is refused for containers only. Here just the strings and booleans repeat, as in
    // ordinary files, and the list must be read.
    ASSERT_TRUE(write_plist(file, "{'a': 'same', 'b': 'same', 'c': ['same', 'same', True, True]}", true));
    auto value = vyro::foundation::read_property_list(file);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ("same", *value->find("b")->as_string());
    EXPECT_EQ("same", *value->find("c")->items()[1].as_string());

    // One 1 MiB string referred to n times expands to n MiB.
    std::string string_object = "\x5F\x12";
    // The length is four bytes, big-endian: 00 10 00 00 is 2^20, or 1 MiB. The second argument
    // keeps the zero bytes, which would otherwise end the literal at once.
    string_object += std::string("\x00\x10\x00\x00", 4);
    string_object += std::string(1u << 20, 'x');
    // max_payload is 32 MiB, so 8 MiB is read and 64 MiB is refused. The input itself stays little
    // more than 1 MiB in both cases, so a limit on its size would not notice the difference.
    for (std::size_t n : {8u, 64u}) {
        SCOPED_TRACE(n);
        // Each reference is to object 1, the string; object 0 is the array that holds them.
        std::vector<std::uint16_t> refs(n, 1);
        auto parsed = vyro::foundation::parse_property_list(binary_plist({binary_array(refs), string_object}));
        EXPECT_EQ(n == 8, parsed.has_value());
    }
}

TEST_F(hostile_property_list_test, too_many_values_are_refused_in_either_form)
{
    // The counts lie on either side of max_nodes, which is 2^17 = 131072.
    for (std::size_t count : {1000u, 200000u}) {
        SCOPED_TRACE(count);
        std::string xml = "<plist><array>";
        for (std::size_t i = 0; i < count; ++i)
            xml += "<true/>";
        xml += "</array></plist>";
        auto parsed = vyro::foundation::parse_property_list(xml);
        ASSERT_EQ(count == 1000, parsed.has_value());

        std::vector<std::string> objects;
        // 200000 does not fit the two-byte count that binary_array writes, so only the small case
        // can be a single array, here with 1000 references to the one boolean.
        if (count < 60000) {
            objects = {binary_array(std::vector<std::uint16_t>(count, 1)), "\x09"};
        } else {
            // More values than one array here holds: four arrays under one.
            objects = {binary_array({1, 2, 3, 4})};
            // Objects 1 to 4 are arrays of 50000 references each, all to object 5, the boolean.
            // Each array is reached only once, so the rule about shared containers does not apply,
            // and the total of 200000 values is what has to be refused.
            for (int i = 0; i < 4; ++i)
                objects.push_back(binary_array(std::vector<std::uint16_t>(count / 4, 5)));
            objects.push_back("\x09");
        }
        EXPECT_EQ(count == 1000, vyro::foundation::parse_property_list(binary_plist(objects)).has_value());
    }
}

TEST_F(hostile_property_list_test, comment_hiding_closing_tags_does_not_hide_nesting)
{
    // Closing tags inside a comment once cancelled the real opening tags
    // that follow: 14 MB of this overflowed the stack in libplist.
    const std::size_t levels = 1000000;
    // A reader that counted tags inside the comment would see a million closings and then a
    // million openings, and would take the text as balanced.
    std::string xml = "<plist><!--";
    for (std::size_t i = 0; i < levels; ++i)
        xml += "</array";
    xml += "-->";
    for (std::size_t i = 0; i < levels; ++i)
        xml += "<array>";
    // The arrays are never closed, so the text is malformed as well as deep. What matters is that
    // the refusal comes back at all, without running out of stack.
    EXPECT_FALSE(vyro::foundation::parse_property_list(xml).has_value());
}

TEST_F(hostile_property_list_test, xml_markup_is_read_as_the_parser_reads_it)
{
    // The opening tag is a parameter so that a row can add an attribute to it; the closing tag
    // stays "</array>".
    auto nested = [](int depth, const std::string& open) {
        std::string xml = "<plist>";
        for (int i = 0; i < depth; ++i)
            xml += open;
        xml += "<true/>";
        for (int i = 0; i < depth; ++i)
            xml += "</array>";
        return xml + "</plist>";
    };
    struct row {
        const char* what;
        std::string xml;
        bool accepted;
    };
    std::string hidden_closes = "<plist><!--";
    for (int i = 0; i < 600; ++i)
        hidden_closes += "</array>";
    // substr(7) drops the leading "<plist>" of the nested text, since hidden_closes already starts
    // with one. The 600 closings in the comment match the 600 real openings, which are over the
    // limit of 512.
    hidden_closes += "-->" + nested(600, "<array>").substr(7);
    // The accepted rows hold markup that a plain search for '<' or '>' would misread, such as a
    // quoted "]>" or "?>"; the refused ones are too deep or not well formed. 512 arrays around a
    // value are accepted and 513 are not, so neither the <plist> element nor the innermost value
    // uses up a level.
    const row rows[] = {
        {"tags inside comments and CDATA are text",
         "<?xml version=\"1.0\"?><plist><dict><!-- <array> --><key>k</key>"
         "<string><![CDATA[<array><dict>]]></string></dict></plist>",
         true},
        {"DOCTYPE with an internal subset",
         "<!DOCTYPE plist [ <!ELEMENT array (true)> <!ATTLIST x y \"]>\"> ]><plist><array><true/></array></plist>",
         true},
        {"quoted '?>' inside a processing instruction", "<?xml note=\"?> <array>\"?><plist><array/></plist>", true},
        {"quoted '>' inside an attribute", "<plist version=\"1>0\"><array><true/></array></plist>", true},
        {"closing tags inside a comment do not cancel real ones", hidden_closes, false},
        {"a quoted '/>' does not make a tag empty", nested(600, "<array a=\"/>\">"), false},
        {"nesting at the limit", nested(512, "<array>"), true},
        {"nesting past the limit", nested(513, "<array>"), false},
        {"a tag inside a string", "<plist><string>a<array>b</string></plist>", false},
        {"a mismatched closing tag", "<plist><array><dict></array></dict></plist>", false},
        {"a second value after the first", "<plist><array/><array><true/></array></plist>", false},
        {"an unterminated comment", "<plist><array/><!-- </plist>", false},
        {"an unknown declaration", "<!ENTITY x \"y\"><plist><array/></plist>", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.accepted, vyro::foundation::parse_property_list(r.xml).has_value());
    }
}

TEST_F(hostile_property_list_test, a_string_holding_nul_is_read_whole)
{
    // libplist's plist_get_string_val stops the program on such a string.
    // UTF-16 "a", NUL, "b".
    auto parsed =
        vyro::foundation::parse_property_list(binary_plist({binary_array({1}), std::string("\x63\0a\0\0\0b", 7)}));
    // 0x63 marks a UTF-16 string of three units, so the object is 1 + 3 * 2 = 7 bytes long. Its
    // length is passed explicitly because the bytes contain zeros.
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(1u, parsed->items().size());
    // The length of 3 makes the comparison cover the NUL and the "b" after it; a value cut at the
    // NUL would be "a" and fail.
    EXPECT_EQ(std::string("a\0b", 3), *parsed->items()[0].as_string());

    // As a dictionary key it cannot be read without the assertion: refused.
    for (const std::string& key : {std::string("\x63\0a\0\0\0b", 7), std::string("\x53"
                                                                                 "a\0b",
                                                                                 4)}) {
        // 0xD1 is a dictionary of one pair: the two-byte reference 1 for the key, then 2 for the
        // value. The key is tried both as UTF-16 and as single-byte text, since either encoding
        // can carry a NUL.
        EXPECT_FALSE(
            vyro::foundation::parse_property_list(binary_plist({std::string("\xD1\0\x01\0\x02", 5), key, "\x09"}))
                .has_value());
    }
    // The same dictionary with the plain key "abc" is read, which shows that the refusals above
    // come from the NUL and not from the way the object is built.
    EXPECT_TRUE(vyro::foundation::parse_property_list(binary_plist({std::string("\xD1\0\x01\0\x02", 5),
                                                                    "\x53"
                                                                    "abc",
                                                                    "\x09"}))
                    .has_value());
}

TEST_F(hostile_property_list_test, non_files_and_garbage_are_refused)
{
    EXPECT_FALSE(vyro::foundation::read_property_list(m_root).has_value());
    EXPECT_FALSE(vyro::foundation::read_property_list(m_root / "missing.plist").has_value());
    // The device never reaches an end, so a reader that simply read to end of file would not
    // return.
    EXPECT_FALSE(vyro::foundation::read_property_list("/dev/zero").has_value());
    EXPECT_FALSE(vyro::foundation::parse_property_list("").has_value());
    EXPECT_FALSE(vyro::foundation::parse_property_list("not a property list").has_value());
    // The header is right, but two bytes after it cannot hold the 32-byte trailer, so the size has
    // to be checked before the trailer is read.
    EXPECT_FALSE(vyro::foundation::parse_property_list(std::string("bplist00\xff\xff", 10)).has_value());
}

}  // namespace
