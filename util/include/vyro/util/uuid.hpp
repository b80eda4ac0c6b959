#pragma once
// Random UUIDs and their text form.
//
// The text form is 36 characters: 32 lower-case hexadecimal digits in groups
// of 8, 4, 4, 4 and 12 joined by "-". Every function is free of shared state
// and may run on any thread; each random UUID comes from a generator of its
// own, seeded from the operating system.

#include <string>

#include <boost/uuid/uuid.hpp>

namespace vyro::util::uuid {

// A new random UUID (RFC 4122 variant, version 4).
boost::uuids::uuid generate_random_uuid();

// The text form of a new random UUID.
std::string generate_random_uuid_string();

// The text form of `id`.
std::string uuid_to_string(boost::uuids::uuid id);

// The UUID that `text` denotes: 32 hexadecimal digits of either case, with or
// without the four hyphens of the text form, optionally enclosed in braces.
// Text that does not parse gives the nil UUID; never throws.
boost::uuids::uuid string_to_uuid(const std::string& text);

}  // namespace vyro::util::uuid
