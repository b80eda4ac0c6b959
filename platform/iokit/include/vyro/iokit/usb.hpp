#pragma once
// Attached USB devices, as the kernel lists them in sysfs
// ("/sys/bus/usb/devices" under the file-system root).

#include <string>
#include <vector>

namespace vyro::iokit {

struct usb_device {
    // The kernel's name of the device ("1-1.4"); interfaces ("1-1.4:1.0") and
    // entries without ids are never listed.
    std::string name;
    int vendor_id = 0;
    int product_id = 0;
};

// Devices whose "idVendor" and "idProduct" (hexadecimal text) equal the ids,
// in name order. A missing devices folder gives an empty list. Ids outside
// 0..0xffff match nothing.
std::vector<usb_device> matching_usb_devices(int vendor_id, int product_id);

// The steps of one re-enumeration, for the caller's log lines.
enum class reenumerate_step {
    none,         // success
    locate,       // the device is gone from sysfs
    open,         // its "authorized" attribute cannot be opened for writing
    reenumerate,  // de-authorising or re-authorising it failed
};

struct reenumerate_result {
    reenumerate_step failed_step = reenumerate_step::none;
    int error = 0;  // the system error number of the failed step
    explicit operator bool() const { return failed_step == reenumerate_step::none; }
};

// Makes the device leave and re-join the bus, so that drivers are matched
// against it again: writes "0" and then "1" to its "authorized" attribute.
// Needs the rights to write sysfs; blocks only for the two writes.
reenumerate_result reenumerate(const usb_device& device);

}  // namespace vyro::iokit
