#include "vyro/foundation/property_list.hpp"

#include <climits>
#include <fstream>

#include "scratch_root.hpp"

namespace {

using vyro::foundation::plist_value;
using vyro::foundation::testing::write_plist;

class property_list_test : public vyro::foundation::testing::scratch_root,
                           public ::testing::WithParamInterface<bool> {};

TEST_P(property_list_test, reads_every_kind_that_plistlib_writes)
{
    auto file = m_root / "Info.plist";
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
    EXPECT_EQ((std::vector<std::string>{"CFBundleVersion", "count", "negative", "big", "ratio", "flag", "blob",
                                        "when", "list", "name", "empty"}),
              value->keys());
    EXPECT_EQ("1.2.3", *value->find("CFBundleVersion")->as_string());
    EXPECT_EQ(42, value->find("count")->as_integer());
    EXPECT_EQ(-7, value->find("negative")->as_integer());
    EXPECT_EQ(std::int64_t(1) << 40, value->find("big")->as_integer());
    EXPECT_EQ(2.5, value->find("ratio")->as_real());
    EXPECT_EQ(true, value->find("flag")->as_boolean());
    EXPECT_EQ(std::string("\x00\x01\xff", 3), *value->find("blob")->as_data());
    EXPECT_EQ(plist_value::kind::date, value->find("when")->type());
    const plist_value& list = *value->find("list");
    ASSERT_EQ(3u, list.items().size());
    EXPECT_EQ("a", *list.items()[0].as_string());
    EXPECT_EQ(1, list.items()[1].as_integer());
    EXPECT_EQ("v", *list.items()[2].find("k")->as_string());
    EXPECT_EQ("Gr\xc3\xbc\xc3\x9f" "e", *value->find("name")->as_string());
    EXPECT_TRUE(value->find("empty")->is_dictionary());
    EXPECT_EQ(nullptr, value->find("missing"));
    EXPECT_EQ(nullptr, value->find("count")->find("x"));
}

TEST_P(property_list_test, ids_read_alike_as_integers_or_decimal_strings)
{
    auto file = m_root / "ids.plist";
    ASSERT_TRUE(write_plist(file, "{'a': 1133, 'b': '1133', 'c': ' 1133', 'd': '0x46d', 'e': -1}", GetParam()));
    auto value = vyro::foundation::read_property_list(file);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(1133, value->find("a")->int_value());
    EXPECT_EQ(1133, value->find("b")->int_value());
    EXPECT_EQ(1133, value->find("c")->int_value());
    EXPECT_EQ(0, value->find("d")->int_value());  // a string is read as decimal only
    EXPECT_EQ(-1, value->find("e")->int_value());
}

INSTANTIATE_TEST_SUITE_P(forms, property_list_test, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "binary" : "xml"; });

TEST(plist_value_test, int_value_reads_like_foundation)
{
    struct row { plist_value value; int expected; const char* what; };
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
    EXPECT_EQ("12", plist_value::make_integer(12).text());
    EXPECT_EQ("", plist_value::make_boolean(true).text());
}

class hostile_property_list_test : public vyro::foundation::testing::scratch_root {
protected:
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
        ASSERT_TRUE(write_plist(file, "{'IOKitPersonalities': {'p': {'idVendor': 1133, 'idProduct': '49963'}}}",
                                binary));
        std::string whole = bytes_of(file);
        ASSERT_TRUE(vyro::foundation::parse_property_list(whole).has_value());
        // The XML form is complete once its outer dictionary closes.
        std::size_t complete = binary ? whole.size() : whole.rfind("</dict>");
        for (std::size_t n = 0; n < complete; ++n)
            EXPECT_FALSE(vyro::foundation::parse_property_list(whole.substr(0, n)).has_value()) << n;
    }
}

TEST_F(hostile_property_list_test, deep_nesting_is_refused_and_moderate_nesting_read)
{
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

        auto file = m_root / "deep.plist";
        // plistlib's binary writer recurses once per level: give it room.
        ASSERT_TRUE(vyro::foundation::testing::run_python(
            "import plistlib, sys, threading\n"
            "sys.setrecursionlimit(10**6)\n"
            "threading.stack_size(1 << 29)\n"
            "def build():\n"
            "    v = 1\n"
            "    for _ in range(" + std::to_string(depth) + "): v = [v]\n"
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
    bytes += '\x08';      // offset table: object 0 at byte 8
    std::string trailer(32, '\0');
    trailer[6] = 1;       // offset size
    trailer[7] = 1;       // reference size
    trailer[15] = 1;      // one object
    trailer[23] = 0;      // top object 0
    trailer[31] = static_cast<char>(table);
    bytes += trailer;
    EXPECT_FALSE(vyro::foundation::parse_property_list(bytes).has_value());
}

TEST_F(hostile_property_list_test, non_files_and_garbage_are_refused)
{
    EXPECT_FALSE(vyro::foundation::read_property_list(m_root).has_value());
    EXPECT_FALSE(vyro::foundation::read_property_list(m_root / "missing.plist").has_value());
    EXPECT_FALSE(vyro::foundation::read_property_list("/dev/zero").has_value());
    EXPECT_FALSE(vyro::foundation::parse_property_list("").has_value());
    EXPECT_FALSE(vyro::foundation::parse_property_list("not a property list").has_value());
    EXPECT_FALSE(vyro::foundation::parse_property_list(std::string("bplist00\xff\xff", 10)).has_value());
}

}  // namespace
