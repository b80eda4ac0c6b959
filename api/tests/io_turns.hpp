#pragma once
// Turns of an I/O service and its mailbox as the server's I/O thread takes
// them, for tests of what runs there.
#include <chrono>
#include <stdexcept>

#include <boost/asio/io_context.hpp>

#include "io_mailbox.hpp"

namespace vyro::api::detail::testing {

using namespace std::chrono_literals;

// Turns like the server's I/O thread (the mailbox first, then a handler of
// the I/O service) until `done` holds or the deadline passes.
template <class Done>
bool run_until(boost::asio::io_context& io, io_mailbox& mailbox, Done done,
               std::chrono::steady_clock::duration limit = 30s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        try {
            mailbox.run_ready();
            io.run_one_for(10ms);
        } catch (const std::runtime_error&) {
            // A standing job that threw; the loop goes on, as the server's.
        }
        if (io.stopped())
            io.restart();
    }
    return done();
}

}  // namespace vyro::api::detail::testing
