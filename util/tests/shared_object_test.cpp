/*
 * Checks that an object derived from the shared base can hand out further pointers to itself once
 * a shared_ptr owns it, and that before this its weak reference is expired and asking for a shared
 * one throws.
 */
#include "vyro/util/shared_object.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

class node : public vyro::util::shared_object<node> {
public:
    std::shared_ptr<node> self() { return shared_from_this(); }
};

static_assert(!std::is_copy_constructible_v<node> && !std::is_copy_assignable_v<node>,
              "shared objects are never copied");
static_assert(std::is_base_of_v<vyro::util::base_object, node>);

TEST(shared_object, hands_out_shared_pointers_to_itself_once_owned)
{
    struct row {
        const char* how;
        std::shared_ptr<node> (*make)();
    };
    const row rows[] = {
        {"make_shared", [] { return std::make_shared<node>(); }},
        {"new then shared_ptr", [] { return std::shared_ptr<node>(new node); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.how);
        std::shared_ptr<node> owner = r.make();
        std::shared_ptr<node> again = owner->self();
        EXPECT_EQ(owner.get(), again.get());
        // Both pointers have to share one reference count; a separate count for the second pointer
        // would leave this one at 1.
        EXPECT_EQ(2, owner.use_count());
        // A weak pointer does not add to the count, so the two resets below destroy the object and
        // it expires.
        std::weak_ptr<node> weak = owner->weak_from_this();
        again.reset();
        owner.reset();
        EXPECT_TRUE(weak.expired());
    }
}

TEST(shared_object, weak_self_reference_is_empty_before_ownership)
{
    node plain;
    EXPECT_TRUE(plain.weak_from_this().expired());
    EXPECT_THROW(plain.self(), std::bad_weak_ptr);
}

}  // namespace
