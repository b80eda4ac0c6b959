#pragma once
// Copies byte ranges of one source file into new files, on a few threads of
// its own, so that the file system's work for the contents (reading them,
// allocating and filling the new files' pages) goes on beside the caller's
// walking and creating of the next entries.
//
// Each copy is whole on one thread: it reads its range by position from the
// source (which no one else moves) into that thread's own buffer, writes it
// to its file from the file's start, and closes the file. When `max_queued`
// copies wait already, `copy` does the oldest itself before queueing its
// own: the caller helps when the threads fall behind, and no more than
// `max_queued` + `threads` + 1 files are open at a time.
//
// The first failure is kept: a source that ends before a range does or
// cannot be read is a short capsule (capsule_exception "Failed to
// read_at_least() from capsule!"), a failed write or close a
// std::system_error with the copy's `what` and the system's reason. It is raised by the next `copy` or
// by `finish` on the caller's thread, and the copies still queued are then
// dropped (their files closed, as they are). Destroying the object without
// `finish` (the caller failed) drops what is queued as well, after the
// copies under way end: nothing runs on its threads after the destructor
// returns.
//
// Called from one thread; the source descriptor must stay open until
// `finish` returned or the object is gone.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vyro/kit/unique_fd.hpp"

namespace vyro::pipeline {

class file_copies {
public:
    // `threads` at least one; `buffer_size` bytes of buffer per thread.
    file_copies(int source, std::size_t threads, std::size_t buffer_size, std::size_t max_queued = 64);
    ~file_copies();
    file_copies(const file_copies&) = delete;
    file_copies& operator=(const file_copies&) = delete;

    // Queues the copy of `size` bytes at `offset` in the source into `out`,
    // which is then closed; `what` names it in a failure.
    void copy(vyro::kit::unique_fd out, std::uint64_t offset, std::uint64_t size, std::string what);

    // Waits until every copy is done and its file closed.
    void finish();

    // Threads worth using on this machine: the cores but one (the caller's),
    // from one to three (more only wait on each other in the file system).
    static std::size_t default_threads();

private:
    struct state;

    void run();
    void stop();  // drops what is queued and joins the threads

    std::unique_ptr<state> m_state;
    std::unique_ptr<std::uint8_t[]> m_buffer;  // for the copies the caller takes
    std::vector<std::thread> m_threads;
};

}  // namespace vyro::pipeline
