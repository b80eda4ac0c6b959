#pragma once
// Base of classes that are neither copied nor assigned.

namespace vyro::util {

class non_copyable {
public:
    non_copyable(const non_copyable&) = delete;
    non_copyable& operator=(const non_copyable&) = delete;
    virtual ~non_copyable();

protected:
    non_copyable() = default;
};

}  // namespace vyro::util
