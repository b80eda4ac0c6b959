#pragma once
// The machine's identity, as this product may show it to others.
//
// machine-id(5): the raw machine id is confidential and must not be sent
// over the network; an application derives its own identifier from it
// instead. platform_uuid() is that derived identifier: what
// sd_id128_get_machine_app_specific(3) gives for the product's application
// id (HMAC-SHA256 keyed with the 16 bytes of the machine id over the 16
// bytes of the application id, the first 16 bytes of it made a version-4
// UUID), so it is stable on one machine, differs between products, and does
// not reveal the machine id.

#include <string>

namespace vyro::iokit {

// The product's application id (32 hexadecimal digits). Fixed: changing it
// changes every machine's identifier.
inline constexpr char product_application_id[] = "fc5c182d3008465ab20e6f6d986486de";

// The machine's identifier for this product in upper-case 8-4-4-4-12 form,
// derived from the 32 hexadecimal digits of "/etc/machine-id" under the
// file-system root. Empty when the file is missing, unreadable or not exactly
// 32 hexadecimal digits (a trailing newline allowed). Logs nothing; callers
// decide what a missing identity means. Stateless; any thread.
std::string platform_uuid();

}  // namespace vyro::iokit
