// The check of a header's "I/O thread only": in a build with the tests, a
// call from a thread that is not the server's I/O thread aborts, naming
// where; the marked thread passes.
#include "io_thread.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vyro::api::detail {
namespace {

void io_thread_entry() { VYRO_API_IO_THREAD_ONLY(); }

TEST(io_thread, an_entry_called_off_the_io_thread_aborts_and_on_it_passes)
{
    ASSERT_TRUE(io_thread_checks()) << "the tests' build checks the I/O thread's entries";
    // Each in a thread of its own: a thread's mark is its own, and the
    // test's thread stays unmarked.
    EXPECT_DEATH(std::thread([] { io_thread_entry(); }).join(), "I/O thread.*io_thread_entry");
    bool passed = false;
    std::thread([&] {
        mark_io_thread();
        io_thread_entry();
        passed = on_io_thread();
    }).join();
    EXPECT_TRUE(passed);
    EXPECT_FALSE(on_io_thread());
}

}  // namespace
}  // namespace vyro::api::detail
