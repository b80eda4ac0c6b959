#include "vyro/util/uuid.hpp"

#include <exception>

#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace vyro::util::uuid {

boost::uuids::uuid generate_random_uuid()
{
    // A fresh generator per call: no generator state is shared between
    // threads, and each draws its seed from the operating system.
    boost::uuids::random_generator generator;
    return generator();
}

std::string generate_random_uuid_string() { return uuid_to_string(generate_random_uuid()); }

std::string uuid_to_string(boost::uuids::uuid id) { return boost::uuids::to_string(id); }

boost::uuids::uuid string_to_uuid(const std::string& text)
{
    try {
        return boost::uuids::string_generator()(text);
    } catch (const std::exception&) {
        return boost::uuids::nil_uuid();
    }
}

}  // namespace vyro::util::uuid
