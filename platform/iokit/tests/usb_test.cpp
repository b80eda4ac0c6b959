/*
 * Runs the device listing and the re-enumeration against files below a scratch root instead of the
 * real sysfs. The fixture makes the devices folder before each test; the tests add entries, call
 * the library and compare the names returned or the bytes left in an attribute. What a regular
 * file cannot show is played by a named pipe or a file-size limit.
 */
#include "vyro/iokit/usb.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include "vyro/testing/scratch.hpp"

namespace {

namespace fs = boost::filesystem;

// A fake sysfs tree: devices with ids and an "authorized" attribute, plus the
// kinds of entries that a real /sys/bus/usb/devices also holds.
class usb_test : public vyro::testing::scratch_root_test {
protected:
    void SetUp() override
    {
        m_devices = m_root / "sys/bus/usb/devices";
        fs::create_directories(m_devices);
    }
    void add_device(const std::string& name, const std::string& vendor, const std::string& product)
    {
        fs::create_directories(m_devices / name);
        if (!vendor.empty())
            std::ofstream(m_devices / name / "idVendor") << vendor << "\n";
        if (!product.empty())
            std::ofstream(m_devices / name / "idProduct") << product << "\n";
        // The x is neither of the values the library writes, so an attribute that still holds it
        // was not written.
        std::ofstream(m_devices / name / "authorized") << "x";
    }
    std::string authorized(const std::string& name)
    {
        std::ifstream in(m_devices / name / "authorized");
        std::string text;
        std::getline(in, text);
        return text;
    }
    static std::vector<std::string> names(const std::vector<vyro::iokit::usb_device>& devices)
    {
        std::vector<std::string> result;
        for (const auto& d : devices)
            result.push_back(d.name);
        return result;
    }
    fs::path m_devices;
};

TEST_F(usb_test, lists_devices_whose_hex_ids_match)
{
    add_device("usb1", "1d6b", "0002");
    add_device("1-1", "046d", "c52b");
    add_device("1-1:1.0", "046d", "c52b");  // an interface, never a device
    add_device("2-1.4", "046D", "C52B");
    add_device("1-2", "046d", "c52c");
    add_device("1-3", "046d", "");  // no product id
    add_device("3-1", "0000", "0000");
    EXPECT_EQ((std::vector<std::string>{"1-1", "2-1.4"}), names(vyro::iokit::matching_usb_devices(0x046d, 0xc52b)));
    EXPECT_EQ((std::vector<std::string>{"usb1"}), names(vyro::iokit::matching_usb_devices(0x1d6b, 2)));
    EXPECT_EQ((std::vector<std::string>{"3-1"}), names(vyro::iokit::matching_usb_devices(0, 0)));
    // 1-3 has this vendor but no product file; its missing id reads as -1, so a search for product
    // 0 must not find it.
    EXPECT_TRUE(vyro::iokit::matching_usb_devices(0x046d, 0).empty());
    EXPECT_TRUE(vyro::iokit::matching_usb_devices(-1, 0xc52b).empty());
    // The low 16 bits of 0x1046d are 0x046d, so an id cut to 16 bits would find 1-1.
    EXPECT_TRUE(vyro::iokit::matching_usb_devices(0x1046d, 0xc52b).empty());
}

TEST_F(usb_test, missing_devices_folder_lists_nothing)
{
    fs::remove_all(m_root / "sys");
    EXPECT_TRUE(vyro::iokit::matching_usb_devices(0x046d, 0xc52b).empty());
}

TEST_F(usb_test, reenumerate_writes_only_the_device_it_is_given)
{
    add_device("1-1", "046d", "c52b");
    add_device("1-2", "046d", "c52c");
    EXPECT_TRUE(vyro::iokit::reenumerate(vyro::iokit::usb_device{"1-1", 0x046d, 0xc52b}));
    // The second write starts again at offset 0 and replaces the first; without that seek the file
    // would hold 01.
    EXPECT_EQ("1", authorized("1-1"));
    EXPECT_EQ("x", authorized("1-2"));
}

TEST_F(usb_test, reenumerate_deauthorises_then_authorises_in_two_writes)
{
    // A pipe in place of the attribute shows every write in order.
    fs::create_directories(m_devices / "1-1");
    auto attribute = m_devices / "1-1" / "authorized";
    ASSERT_EQ(0, ::mkfifo(attribute.c_str(), 0600));
    std::string received;
    // Opening a pipe for writing waits until a reader has it open, and the other way round, so the
    // reader needs its own thread, started before the call.
    std::thread reader([&] {
        int fd = ::open(attribute.c_str(), O_RDONLY);
        if (fd < 0)
            return;
        char buffer[64];
        ssize_t n;
        // The read gives 0 once the writer closes; both values come through one descriptor, so the
        // loop does not end between them.
        while ((n = ::read(fd, buffer, sizeof(buffer))) > 0)
            received.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
    });
    auto result = vyro::iokit::reenumerate(vyro::iokit::usb_device{"1-1", 0x046d, 0xc52b});
    reader.join();
    EXPECT_TRUE(result);
    EXPECT_EQ("01", received);
}

TEST_F(usb_test, reenumerate_reports_the_step_that_failed)
{
    add_device("1-1", "046d", "c52b");
    fs::create_directories(m_devices / "1-5");  // no "authorized" attribute

    auto gone = vyro::iokit::reenumerate(vyro::iokit::usb_device{"9-9", 1, 1});
    EXPECT_EQ(vyro::iokit::reenumerate_step::locate, gone.failed_step);
    EXPECT_EQ(ENOENT, gone.error);

    // This path would lead back to the existing devices folder, so without the name check the
    // failed step would be open, not locate.
    auto escaping = vyro::iokit::reenumerate(vyro::iokit::usb_device{"../devices", 1, 1});
    EXPECT_EQ(vyro::iokit::reenumerate_step::locate, escaping.failed_step);

    auto no_attribute = vyro::iokit::reenumerate(vyro::iokit::usb_device{"1-5", 1, 1});
    EXPECT_EQ(vyro::iokit::reenumerate_step::open, no_attribute.failed_step);
    EXPECT_EQ(ENOENT, no_attribute.error);

    // A file-size limit of zero stands for an attribute that refuses the value.
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
    // A write beyond the limit raises SIGXFSZ, which ends the process by default; with the signal
    // ignored, write() fails with EFBIG instead.
    auto saved_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit none = saved;
    // Only the soft limit drops; the hard limit stays, so the saved value can be set again without
    // extra rights.
    none.rlim_cur = 0;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &none));
    auto refused = vyro::iokit::reenumerate(vyro::iokit::usb_device{"1-1", 0x046d, 0xc52b});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, saved_handler);
    // Checked only after the limit is restored, because it holds for the whole process, including
    // test output sent to a file.
    EXPECT_EQ(vyro::iokit::reenumerate_step::reenumerate, refused.failed_step);
    EXPECT_EQ(EFBIG, refused.error);
}

}  // namespace
