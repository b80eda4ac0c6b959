#pragma once
// A scratch root laid out as a real machine ("Users" 0755, "Users/Shared"
// 1777, both root's), with no elevation set, for the storage folder's tests
// that play root and a second user.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "vyro/testing/machine.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/scratch.hpp"

namespace vyro::paths::testing {

class scratch_machine : public ::testing::Test {
protected:
    explicit scratch_machine(const std::string& stem) : m_root(stem) {}

    void SetUp() override
    {
        if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
            GTEST_SKIP() << why;
        ASSERT_EQ(0, ::chmod(m_root.root().c_str(), 0755));
        vyro::testing::lay_out_machine(m_root.root());
        m_pkexec.unset();
        m_sudo.unset();
    }

    vyro::testing::scoped_environment m_pkexec{"PKEXEC_UID"};
    vyro::testing::scoped_environment m_sudo{"SUDO_UID"};
    vyro::testing::scratch_root m_root;
};

}  // namespace vyro::paths::testing
