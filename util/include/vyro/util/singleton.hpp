#pragma once
// Process-wide services created and destroyed explicitly by the host program.
//
// `T` is the derived class itself (class features : public
// singleton<features>); a T whose constructor is private names
// singleton<T> as a friend.
//
// The host creates each singleton before any thread asks for it and destroys
// it after every such thread has stopped using it: `s_instance` is not
// synchronised, and the pointer from instance() must not be kept past
// destroy_singleton(). An instance still present at normal exit is deleted
// during static destruction.
//
// Asking for an instance that does not exist, or creating a second one, is a
// programming error: the assertions "nullptr != s_instance.get()" and
// "nullptr == s_instance.get()" stop the program.

#include <memory>
#include <utility>

#include "vyro/kit/assert.hpp"
#include "vyro/util/non_copyable.hpp"

namespace vyro::util {

template <typename T>
class singleton : public non_copyable {
public:
    // Constructs T from the arguments (taken by value) and keeps it.
    template <typename... args_t>
    static void create_singleton(args_t... args)
    {
        VYRO_ASSERT(nullptr == s_instance.get());
        s_instance.reset(new T(std::move(args)...));
    }

    // Non-owning; valid until destroy_singleton().
    static T* instance()
    {
        VYRO_ASSERT(nullptr != s_instance.get());
        return s_instance.get();
    }

    static bool is_created() { return nullptr != s_instance.get(); }

    // Deletes the instance, if any; the singleton can be created again.
    static void destroy_singleton() { s_instance.reset(); }

    ~singleton() override = default;

protected:
    singleton() = default;

private:
    static inline std::unique_ptr<T> s_instance;
};

}  // namespace vyro::util
