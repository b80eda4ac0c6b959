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

TEST_F(outbox_test, keeps_envelopes_privately_until_removed)
{
    std::error_code ec;
    ASSERT_TRUE(m_box.store("b1", "second", ec)) << ec.message();
    ASSERT_TRUE(m_box.store("a1", std::string("first\0bytes", 11), ec));
    EXPECT_EQ(m_box.list(ec), (std::vector<std::string>{"a1.envelope", "b1.envelope"}));
    EXPECT_EQ(m_box.read("a1.envelope", ec), std::string("first\0bytes", 11));
    struct stat info {};
    ASSERT_EQ(::stat((m_root / "outbox").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((m_root / "outbox" / "b1.envelope").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_TRUE(m_box.remove("a1.envelope", ec));
    EXPECT_EQ(m_box.list(ec), (std::vector<std::string>{"b1.envelope"}));
}

TEST_F(outbox_test, refuses_names_that_are_not_plain_ids)
{
    for (const char* id : {"", "../x", "a/b", ".hidden", "a b"}) {
        SCOPED_TRACE(id);
        std::error_code ec;
        EXPECT_FALSE(m_box.store(id, "x", ec));
        EXPECT_EQ(ec, std::errc::invalid_argument);
    }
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
    // A store replaces the link itself; the file it pointed at keeps its bytes.
    fs::create_symlink(m_root / "secret", m_root / "outbox" / "y.envelope");
    ASSERT_TRUE(m_box.store("y", "new", ec)) << ec.message();
    EXPECT_FALSE(fs::is_symlink(m_root / "outbox" / "y.envelope"));
    std::ifstream secret((m_root / "secret").string());
    std::string text;
    secret >> text;
    EXPECT_EQ(text, "secret");
}

TEST_F(outbox_test, is_bounded_in_count)
{
    std::error_code ec;
    for (std::size_t i = 0; i < outbox::max_entries; ++i)
        ASSERT_TRUE(m_box.store("e" + std::to_string(i), "x", ec));
    EXPECT_FALSE(m_box.store("one_more", "x", ec));
    EXPECT_EQ(ec, std::errc::no_space_on_device);
    EXPECT_EQ(m_box.list(ec).size(), outbox::max_entries);
}

}  // namespace
