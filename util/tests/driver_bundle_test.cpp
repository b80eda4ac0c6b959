/*
 * Checks reading a driver bundle's version and re-enumerating the USB devices its personalities
 * name. Each test builds a bundle and a fake sysfs tree under a scratch root, calls the platform
 * function with the bundle's path, then counts writes to the devices' "authorized" files through
 * inotify. Every test runs with both the XML and the binary form of the property list. Devices
 * must be added before the call, since their watches start only then.
 */
#include "vyro/util/driver_bundle.hpp"

#include <fstream>
#include <map>
#include <sys/inotify.h>

#include "vyro/testing/plist.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

namespace platform = vyro::util::platform;
namespace fs = boost::filesystem;
using vyro::testing::write_plist;

// A driver bundle beside a fake sysfs tree whose "authorized" attributes
// are watched, so that each completed write to them can be counted.
class driver_bundle_test : public vyro::testing::scratch_root_test, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        scratch_root_test::SetUp();
        m_devices = m_root / "sys/bus/usb/devices";
        fs::create_directories(m_devices);
        // Non-blocking, so that the reading loop in writes() ends when no events are left instead
        // of hanging.
        m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(m_inotify, 0);
    }
    void TearDown() override
    {
        ::close(m_inotify);
        scratch_root_test::TearDown();
    }
    void add_device(const std::string& name, const std::string& vendor_hex, const std::string& product_hex)
    {
        fs::create_directories(m_devices / name);
        std::ofstream((m_devices / name / "idVendor").string()) << vendor_hex << "\n";
        std::ofstream((m_devices / name / "idProduct").string()) << product_hex << "\n";
        std::ofstream((m_devices / name / "authorized").string()) << "1\n";
        // Added after the file was written and closed, so the fixture's own write is not counted.
        // IN_MODIFY is needed although it is not counted: inotify merges identical neighbouring
        // events, and the modification between two closes keeps them apart.
        int wd = ::inotify_add_watch(m_inotify, (m_devices / name / "authorized").c_str(), IN_CLOSE_WRITE | IN_MODIFY);
        ASSERT_GE(wd, 0);
        // An event for a watched file carries only the watch descriptor, so this map is what leads
        // back to the device.
        m_names[wd] = name;
    }
    // Completed writes (open, write, close) per device.
    std::map<std::string, int> writes()
    {
        std::map<std::string, int> count;
        alignas(inotify_event) char buffer[8192];
        ssize_t n;
        // Reading uses the events up, so each call reports only what happened since the one
        // before.
        while ((n = ::read(m_inotify, buffer, sizeof(buffer))) > 0) {
            for (char* p = buffer; p < buffer + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                // Skips modifications, and also the notice that inotify sends when a watched file
                // is deleted.
                if (e->mask & IN_CLOSE_WRITE)
                    ++count[m_names[e->wd]];
                // Events vary in length: a fixed header is followed by len bytes of name.
                p += sizeof(inotify_event) + e->len;
            }
        }
        return count;
    }
    // Writes a bundle of version 1.2.3 with the given personalities, as a binary property list
    // when the parameter is true and as XML otherwise.
    fs::path kext(const std::string& personalities)
    {
        fs::path bundle = m_root / "Library/Extensions/QuarvoDriver.kext";
        EXPECT_TRUE(write_plist(bundle / "Contents/Info.plist",
                                "{'CFBundleVersion': '1.2.3', 'IOKitPersonalities': " + personalities + "}",
                                GetParam()));
        return bundle;
    }

    fs::path m_devices;
    int m_inotify = -1;
    std::map<int, std::string> m_names;
};

TEST_P(driver_bundle_test, version_is_the_bundles_text_unchanged)
{
    fs::path bundle = kext("{}");
    EXPECT_EQ("1.2.3", platform::get_bundle_version_by_path(bundle.string()));
    EXPECT_TRUE(m_log.contains("bundle version is 1.2.3\n"));

    // A version stored as a number must come back as its decimal text.
    ASSERT_TRUE(write_plist(m_root / "Numeric.kext/Contents/Info.plist", "{'CFBundleVersion': 42}", GetParam()));
    EXPECT_EQ("42", platform::get_bundle_version_by_path((m_root / "Numeric.kext").string()));
    EXPECT_EQ("", platform::get_bundle_version_by_path((m_root / "Missing.kext").string()));
    ASSERT_TRUE(write_plist(m_root / "NoVersion.kext/Contents/Info.plist", "{}", GetParam()));
    EXPECT_EQ("", platform::get_bundle_version_by_path((m_root / "NoVersion.kext").string()));
}

TEST_P(driver_bundle_test, each_matching_device_is_reenumerated_once_per_personality)
{
    add_device("1-1", "046d", "c52b");  // 1133, 50475
    add_device("1-2", "046d", "c52b");
    add_device("2-1", "046d", "c52c");
    add_device("3-1", "1234", "0000");  // named by a personality without a product id
    add_device("4-1", "abcd", "0001");  // named by nothing
    // Sysfs holds the ids in hexadecimal, while the personalities give them in decimal, as numbers
    // or as text. So 50476 is c52c and reaches 2-1, and 4660 is 1234 and reaches 3-1. The last
    // entry matches no device and must pass silently.
    fs::path bundle = kext("{'ints': {'idVendor': 1133, 'idProduct': 50475},"
                           " 'texts': {'idVendor': '1133', 'idProduct': '50476'},"
                           " 'vendor only': {'idVendor': 4660},"
                           " 'nothing attached': {'idVendor': 1, 'idProduct': 2}}");
    platform::reset_USB_devices(bundle.string());
    EXPECT_EQ((std::map<std::string, int>{{"1-1", 1}, {"1-2", 1}, {"2-1", 1}, {"3-1", 1}}), writes());
    // Four devices make four messages: two from the first personality and one each from the next
    // two.
    EXPECT_EQ(4u, m_log.count("USB port successfully reenumerated\n"));
    EXPECT_EQ(0u, m_log.count("Unable to"));
}

TEST_P(driver_bundle_test, two_personalities_of_one_device_reenumerate_it_twice)
{
    add_device("1-1", "046d", "c52b");
    // Both personalities name the same device, one with numbers and one with text. They are
    // handled one after the other without removing duplicates, hence two writes.
    fs::path bundle =
        kext("{'a': {'idVendor': 1133, 'idProduct': 50475}, 'b': {'idVendor': '1133', 'idProduct': '50475'}}");
    platform::reset_USB_devices(bundle.string());
    EXPECT_EQ((std::map<std::string, int>{{"1-1", 2}}), writes());
    EXPECT_EQ(2u, m_log.count("USB port successfully reenumerated\n"));
}

TEST_P(driver_bundle_test, bundles_without_personalities_do_nothing)
{
    // The ids are zero on purpose: if an absent personality were read as vendor 0 and product 0,
    // this device would be written to.
    add_device("1-1", "0000", "0000");
    platform::reset_USB_devices((m_root / "Missing.kext").string());
    ASSERT_TRUE(write_plist(m_root / "Plain.kext/Contents/Info.plist", "{'CFBundleVersion': '1'}", GetParam()));
    platform::reset_USB_devices((m_root / "Plain.kext").string());
    // Here the key exists but holds a list instead of a dictionary, which must count as having no
    // personalities.
    ASSERT_TRUE(write_plist(m_root / "Odd.kext/Contents/Info.plist", "{'IOKitPersonalities': ['x']}", GetParam()));
    platform::reset_USB_devices((m_root / "Odd.kext").string());
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(m_log.entries().empty());
}

TEST_P(driver_bundle_test, a_device_that_refuses_is_logged_and_the_walk_goes_on)
{
    add_device("1-1", "046d", "c52b");
    add_device("1-2", "046d", "c52b");
    // Opening the missing file fails with ENOENT, which is 2 and appears as 00000002 in the log.
    // Device 1-2 matches the same personality and must still get its write.
    fs::remove(m_devices / "1-1" / "authorized");
    fs::path bundle = kext("{'a': {'idVendor': 1133, 'idProduct': 50475}}");
    platform::reset_USB_devices(bundle.string());
    EXPECT_TRUE(m_log.contains("Unable to open device, error: (00000002)\n"));
    EXPECT_EQ((std::map<std::string, int>{{"1-2", 1}}), writes());
}

INSTANTIATE_TEST_SUITE_P(forms, driver_bundle_test, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "binary" : "xml"; });

}  // namespace
