#pragma once
// Common root of the system's polymorphic objects; the base of shared_object.

#include "vyro/util/non_copyable.hpp"

namespace vyro::util {

class base_object : public non_copyable {
public:
    ~base_object() override;

protected:
    base_object() = default;
};

}  // namespace vyro::util
