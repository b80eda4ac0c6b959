#include "vyro/osx/app_delegate.hpp"

#include <gtest/gtest.h>

#include "delegate_fixture.hpp"
#include "vyro/kit/run_loop.hpp"

namespace vyro::osx::testing {
namespace {

// The launch names the kit's main run loop after the program, whichever
// screen it ends on and whoever made the loop first.
class main_loop_name : public delegate_fixture {};

TEST_F(main_loop_name, launch_names_the_main_run_loop_after_the_program)
{
    vyro::kit::run_loop::main("made earlier");
    launch();
    ASSERT_TRUE(wait_screen("welcome"));
    EXPECT_EQ("quarvo_installer", vyro::kit::run_loop::main()->name());
    close_window();
}

}  // namespace
}  // namespace vyro::osx::testing
