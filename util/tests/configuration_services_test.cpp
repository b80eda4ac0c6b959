/*
 * Checks that the bundle prefix joins directly onto a product name, and that the low disk space
 * setter, getter and exposed flag all work on one shared state, which the test leaves cleared.
 */
#include "vyro/util/configuration_services.hpp"

#include <gtest/gtest.h>

namespace {

namespace services = vyro::util::configuration_services;

TEST(configuration_services, bundle_prefix_is_the_products_with_its_trailing_dot)
{
    EXPECT_EQ("com.vyro.quarvo.", services::product_bundle_prefix());
    EXPECT_EQ("com.vyro.quarvo.quarvo_installer", services::product_bundle_prefix() + "quarvo_installer");
}

TEST(configuration_services, low_disk_space_warning_is_raised_until_reset)
{
    EXPECT_FALSE(services::low_disk_space_warning_raised());
    services::low_disk_space_warning(true);
    // Raising twice and clearing once must end cleared: the warning is an on/off state, not a
    // count.
    services::low_disk_space_warning(true);
    EXPECT_TRUE(services::low_disk_space_warning_raised());
    services::low_disk_space_warning(false);
    EXPECT_FALSE(services::low_disk_space_warning_raised());
    services::low_disk_space_flag().store(true);
    EXPECT_TRUE(services::low_disk_space_warning_raised());
    services::low_disk_space_warning(false);
    EXPECT_FALSE(services::low_disk_space_flag().load());
}

}  // namespace
