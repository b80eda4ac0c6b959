#include "vyro/crashkit/outbox.hpp"

#include <sys/stat.h>

#include <fstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include "vyro/testing/scratch.hpp"

namespace {

namespace fs = boost::filesystem;
using vyro::crashkit::outbox;

class outbox_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::error_code ec;
        m_box = outbox::open((m_root / "outbox").string(), ec);
        ASSERT_FALSE(ec) << ec.message();
    }
    const vyro::testing::scratch_folder m_scratch{"crashkit-outbox"};
    const fs::path m_root = m_scratch.path();
    outbox m_box;
};

// The id part of a stored name: "<stamp>-<id>.envelope" or
// "<stamp>-<id>.fatal.envelope".
std::string id_of(const std::string& name)
{
    const auto dash = name.find('-');
    return name.substr(dash + 1, name.find('.') - dash - 1);
}

std::vector<std::string> ids(const outbox& box)
{
    std::error_code ec;
    std::vector<std::string> result;
    for (const auto& name : box.list(ec))
        result.push_back(id_of(name));
    return result;
}

TEST_F(outbox_test, keeps_envelopes_privately_oldest_first_until_removed)
{
    std::error_code ec;
    ASSERT_TRUE(m_box.store("b1", "first", false, ec)) << ec.message();
    ASSERT_TRUE(m_box.store("a1", std::string("second\0bytes", 12), true, ec));
    const auto names = m_box.list(ec);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(ids(m_box), (std::vector<std::string>{"b1", "a1"}));  // age, not id order
    EXPECT_FALSE(outbox::is_fatal_name(names[0]));
    EXPECT_TRUE(outbox::is_fatal_name(names[1]));
    EXPECT_EQ(m_box.read(names[1], ec), std::string("second\0bytes", 12));
    struct stat info {};
    ASSERT_EQ(::stat((m_root / "outbox").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((m_root / "outbox" / names[0]).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_TRUE(m_box.remove(names[0], ec));
    EXPECT_EQ(ids(m_box), (std::vector<std::string>{"a1"}));
}

TEST_F(outbox_test, envelopes_of_the_earlier_naming_count_as_oldest)
{
    {
        std::ofstream old((m_root / "outbox" / "ffff0000ffff0000ffff0000ffff0000.envelope").string());
        old << "old";
    }
    std::error_code ec;
    ASSERT_TRUE(m_box.store("new", "new", false, ec));
    const auto names = m_box.list(ec);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "ffff0000ffff0000ffff0000ffff0000.envelope");
    EXPECT_EQ(m_box.read(names[0], ec), "old");
}

TEST_F(outbox_test, refuses_names_that_are_not_plain_ids_and_oversized_envelopes)
{
    for (const char* id : {"", "../x", "a/b", ".hidden", "a b"}) {
        SCOPED_TRACE(id);
        std::error_code ec;
        EXPECT_FALSE(m_box.store(id, "x", false, ec));
        EXPECT_EQ(ec, std::errc::invalid_argument);
    }
    std::error_code ec;
    EXPECT_FALSE(m_box.store("big", std::string(outbox::max_envelope_size + 1, 'x'), true, ec));
    EXPECT_EQ(ec, std::errc::file_too_large);
    EXPECT_TRUE(m_box.list(ec).empty());
}

TEST_F(outbox_test, planted_link_is_neither_read_nor_written_through)
{
    {
        std::ofstream secret((m_root / "secret").string());
        secret << "secret";
    }
    fs::create_symlink(m_root / "secret", m_root / "outbox" / "x.envelope");
    std::error_code ec;
    EXPECT_EQ(m_box.read("x.envelope", ec), "");
    EXPECT_TRUE(ec);
    EXPECT_TRUE(fs::exists(m_root / "secret"));
    EXPECT_FALSE(fs::is_symlink(m_root / "outbox" / "x.envelope"));  // removed as damaged
    std::ifstream secret((m_root / "secret").string());
    std::string text;
    secret >> text;
    EXPECT_EQ(text, "secret");
}

// Outboxes of 100 bytes: which envelopes make room for a new one.
TEST_F(outbox_test, full_outbox_drops_events_that_are_not_fatal_oldest_first)
{
    struct step {
        const char* id;
        std::size_t size;
        bool fatal;
        bool stored;
        std::vector<std::string> after;
    };
    struct row {
        const char* name;
        std::vector<step> steps;
    };
    const row rows[] = {
        {"fits without dropping", {{"a", 40, false, true, {"a"}}, {"b", 60, false, true, {"a", "b"}}}},
        {"oldest event goes first",
         {{"a", 40, false, true, {"a"}}, {"b", 40, false, true, {"a", "b"}}, {"c", 40, false, true, {"b", "c"}}}},
        {"fatal envelopes stay, the event behind them goes",
         {{"f", 40, true, true, {"f"}}, {"a", 40, false, true, {"f", "a"}}, {"b", 40, false, true, {"f", "b"}}}},
        {"an event that cannot fit beside fatal ones is refused",
         {{"f", 50, true, true, {"f"}}, {"g", 50, true, true, {"f", "g"}}, {"a", 10, false, false, {"f", "g"}}}},
        {"a fatal envelope is kept beyond the bound, after every event made room",
         {{"a", 60, false, true, {"a"}}, {"f", 60, true, true, {"f"}}, {"g", 60, true, true, {"f", "g"}}}},
        {"an event larger than the bound is refused", {{"a", 101, false, false, {}}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto folder = m_root / r.name;
        std::error_code ec;
        const auto box = outbox::open(folder.string(), ec, 100);
        ASSERT_FALSE(ec);
        for (const auto& s : r.steps) {
            SCOPED_TRACE(s.id);
            std::error_code store_error;
            EXPECT_EQ(box.store(s.id, std::string(s.size, 'x'), s.fatal, store_error), s.stored);
            if (!s.stored) {
                EXPECT_EQ(store_error, std::errc::no_space_on_device);
            }
            EXPECT_EQ(ids(box), s.after);
        }
    }
}

TEST_F(outbox_test, usage_counts_bytes_and_fatal_bytes)
{
    std::error_code ec;
    ASSERT_TRUE(m_box.store("a", std::string(10, 'x'), false, ec));
    ASSERT_TRUE(m_box.store("f", std::string(7, 'x'), true, ec));
    const auto usage = m_box.usage(ec);
    EXPECT_EQ(usage.bytes, 17u);
    EXPECT_EQ(usage.fatal_bytes, 7u);
    EXPECT_EQ(usage.count, 2u);
}

}  // namespace
