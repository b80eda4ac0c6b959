/*
 * Defines the destructor of base_object out of line, with the default body.
 */
#include "vyro/util/base_object.hpp"

namespace vyro::util {

base_object::~base_object() = default;

}  // namespace vyro::util
