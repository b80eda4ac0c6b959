#pragma once
// Base of objects under shared ownership.
//
// `T` is the derived class itself (class dp_queue : public
// shared_object<dp_queue>). Such objects are always owned through
// std::shared_ptr<T>: made with std::make_shared, or handed to a shared
// pointer right after `new`. From then on the object's own operations can get
// a shared pointer to themselves with shared_from_this() (or a weak one with
// weak_from_this()); before that the weak self-reference is empty and
// shared_from_this() throws std::bad_weak_ptr.

#include <memory>

#include "vyro/util/base_object.hpp"

namespace vyro::util {

template <typename T>
class shared_object : public base_object, public std::enable_shared_from_this<T> {
protected:
    shared_object() = default;
};

}  // namespace vyro::util
