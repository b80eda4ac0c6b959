/*
 * Reads a bundle's info dictionary for two ends: to report the bundle's version, and to find the
 * USB devices that its IOKit personalities match and re-enumerate them. Both functions open the
 * bundle anew from its path and share no state. The caller sees no error beyond an empty version
 * string; what happened to each matched device goes to the log.
 */
#include "vyro/util/driver_bundle.hpp"

#include "vyro/foundation/bundle.hpp"
#include "vyro/iokit/usb.hpp"
#include "vyro/kit/logger.hpp"

namespace vyro::util::platform {

std::string get_bundle_version_by_path(const std::string& bundle_path)
{
    std::string version;
    // A path without a bundle and a bundle without the key both leave the version empty, and the
    // log line is written either way.
    if (auto bundle = vyro::foundation::bundle::at_path(bundle_path)) {
        if (const auto* value = bundle->object_for_info_dictionary_key("CFBundleVersion"))
            version = value->text();
    }
    VYRO_LOG_INFO("util", "bundle version is %s\n", version.c_str());
    return version;
}

void reset_USB_devices(const std::string& bundle_path)
{
    auto bundle = vyro::foundation::bundle::at_path(bundle_path);
    if (!bundle)
        return;
    const auto* personalities = bundle->object_for_info_dictionary_key("IOKitPersonalities");
    if (personalities == nullptr || !personalities->is_dictionary())
        return;
    for (const auto& personality : personalities->items()) {
        const auto* vendor = personality.find("idVendor");
        const auto* product = personality.find("idProduct");
        // A key that the personality lacks counts as 0 in the match below.
        const int vendor_id = vendor != nullptr ? vendor->int_value() : 0;
        const int product_id = product != nullptr ? product->int_value() : 0;
        for (const auto& device : vyro::iokit::matching_usb_devices(vendor_id, product_id)) {
            // A device that fails is logged and the loop goes on to the next one.
            auto result = vyro::iokit::reenumerate(device);
            // Unsigned to suit %08x: a code of -1 prints as ffffffff.
            const unsigned error = static_cast<unsigned>(result.error);
            switch (result.failed_step) {
            case vyro::iokit::reenumerate_step::none:
                VYRO_LOG_INFO("util", "%s", "USB port successfully reenumerated\n");
                break;
            case vyro::iokit::reenumerate_step::locate:
                VYRO_LOG_INFO("util", "Unable to create a plug-in, error: (%08x)\n", error);
                break;
            case vyro::iokit::reenumerate_step::open:
                VYRO_LOG_INFO("util", "Unable to open device, error: (%08x)\n", error);
                break;
            case vyro::iokit::reenumerate_step::reenumerate:
                VYRO_LOG_INFO("util", "Unable to enumerate device, error: (%08x)\n", error);
                break;
            }
        }
    }
}

}  // namespace vyro::util::platform
