#include "vyro/iokit/usb.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include "vyro/kit/fs_root.hpp"
#include "vyro/kit/names.hpp"

namespace vyro::iokit {

namespace {

const char* const devices_folder = "/sys/bus/usb/devices";

// Reads a sysfs attribute such as "046d\n" as a 16-bit hexadecimal id; -1
// when the file is missing or holds anything else.
int read_id(const boost::filesystem::path& file)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buffer[16];
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    ::close(fd);
    if (n <= 0)
        return -1;
    std::string_view text(buffer, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    if (text.empty() || text.size() > 4)
        return -1;
    int value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

// One write of the whole text; sysfs attributes take a value per write call.
int write_attribute(int fd, const char* text, std::size_t size)
{
    ssize_t n = ::write(fd, text, size);
    if (n < 0)
        return errno;
    if (static_cast<std::size_t>(n) != size)
        return EIO;
    return 0;
}

}  // namespace

std::vector<usb_device> matching_usb_devices(int vendor_id, int product_id)
{
    std::vector<usb_device> result;
    if (vendor_id < 0 || vendor_id > 0xffff || product_id < 0 || product_id > 0xffff)
        return result;
    boost::system::error_code ec;
    boost::filesystem::path folder = vyro::kit::system_path(devices_folder);
    boost::filesystem::directory_iterator it(folder, ec), end;
    if (ec)
        return result;
    for (; it != end; it.increment(ec)) {
        if (ec)
            break;
        std::string name = it->path().filename().string();
        if (name.find(':') != std::string::npos)
            continue;
        int vendor = read_id(it->path() / "idVendor");
        int product = read_id(it->path() / "idProduct");
        if (vendor == vendor_id && product == product_id)
            result.push_back(usb_device{name, vendor, product});
    }
    std::sort(result.begin(), result.end(), [](const usb_device& a, const usb_device& b) { return a.name < b.name; });
    return result;
}

reenumerate_result reenumerate(const usb_device& device)
{
    reenumerate_result result;
    if (!vyro::kit::is_one_path_component(device.name)) {
        result.failed_step = reenumerate_step::locate;
        result.error = EINVAL;
        return result;
    }
    boost::filesystem::path folder = vyro::kit::system_path(devices_folder) / device.name;
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        result.failed_step = reenumerate_step::locate;
        result.error = errno;
        return result;
    }
    int fd = ::openat(dir, "authorized", O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    int open_error = errno;
    ::close(dir);
    if (fd < 0) {
        result.failed_step = reenumerate_step::open;
        result.error = open_error;
        return result;
    }
    // De-authorising disconnects the device and unbinds its drivers;
    // authorising it again makes the kernel probe it afresh. Both values go
    // through one open file so that a device that vanishes in between
    // fails the second write instead of touching another device.
    int error = write_attribute(fd, "0", 1);
    if (error == 0) {
        ::lseek(fd, 0, SEEK_SET);
        error = write_attribute(fd, "1", 1);
    }
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        result.failed_step = reenumerate_step::reenumerate;
        result.error = error;
    }
    return result;
}

}  // namespace vyro::iokit
