/*
 * Checks that overrides of the processor count nest by scope and give way to the machine's own
 * count.
 */
#include "vyro/kit/system_info.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace system_info = vyro::kit::system_info;

TEST(system_info, cpu_count_is_the_machines_unless_overridden)
{
    const unsigned machine = system_info::cpu_count();
    EXPECT_GE(machine, 1u);
    {
        system_info::scoped_cpu_count four(4);
        EXPECT_EQ(4u, system_info::cpu_count());
        {
            system_info::scoped_cpu_count twelve(12);
            EXPECT_EQ(12u, system_info::cpu_count());
        }
        // The inner scope's end brings back 4, the value it covered, not the machine's count.
        EXPECT_EQ(4u, system_info::cpu_count());
    }
    EXPECT_EQ(machine, system_info::cpu_count());
    system_info::set_cpu_count_override(3);
    EXPECT_EQ(3u, system_info::cpu_count());
    // Zero clears the override and is never reported as a count.
    system_info::set_cpu_count_override(0);
    EXPECT_EQ(machine, system_info::cpu_count());
}

}  // namespace
