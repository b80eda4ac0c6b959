/*
 * Defines the destructor of non_copyable out of line, as defaulted.
 */
#include "vyro/util/non_copyable.hpp"

namespace vyro::util {

non_copyable::~non_copyable() = default;

}  // namespace vyro::util
