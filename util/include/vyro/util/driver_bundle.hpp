#pragma once
// Driver bundles: the version of an installed driver bundle, and the USB
// devices that its personalities serve, asked to join the bus again so that
// drivers are matched against them anew. Stateless; any thread. Log entries
// go to the "util" subsystem.

#include <string>

namespace vyro::util::platform {

// The bundle's "CFBundleVersion" (a number in the file is given in
// decimal); empty when the path holds no bundle or the bundle has no
// version. Logs "bundle version is %s" at level 3.
std::string get_bundle_version_by_path(const std::string& bundle_path);

// For each personality under the bundle's "IOKitPersonalities", in file
// order, re-enumerates every attached USB device whose vendor and product
// ids equal the personality's "idVendor" and "idProduct" (integers or
// decimal texts; a missing one reads as 0), once per personality. Each
// device's outcome is logged at level 3. A path without a bundle or
// personalities does nothing. Needs the rights to write sysfs.
void reset_USB_devices(const std::string& bundle_path);

}  // namespace vyro::util::platform
