#pragma once
// Writes pieces of memory, or ranges of another file, into files at given
// offsets on a few threads of its own, so that the file system's work for
// the contents (filling the new files' pages) goes on beside the caller's
// reading of what comes next and creating of the next files. A range of
// another file is copied by the kernel (copy_file_range), page cache to page
// cache, without passing through this process's memory; where the kernel
// cannot (another file system), through a buffer.
//
// Each piece is written whole by one thread, at its offset (pieces of one
// file may be written in any order and at the same time); the memory stays
// held by the piece's `hold` until it is written. A file is closed, and its
// close checked, once the caller has let go of its handle and every piece
// queued for it is written; the disk's write-back of its data is started
// then (kit::start_writeback), without waiting for it. When `max_queued` pieces wait already, write()
// writes the oldest itself before queueing its own: the caller helps when the
// threads fall behind, and the pieces held stay bounded.
//
// The first failure is kept: a failed write or close is a std::system_error
// with the file's `what` and the system's reason. It is raised by the next
// write() or by finish() on the caller's thread, and the pieces still queued
// are then dropped. Destroying the object without finish() (the caller
// failed) drops what is queued as well, after the writes under way end:
// nothing runs on its threads after the destructor returns.
//
// Called from one thread (files may be let go of from any).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "chunk_stream.hpp"
#include "vyro/kit/unique_fd.hpp"

namespace vyro::pipeline {

// Writes every byte at `offset`, retrying interrupted and short writes;
// false with `ec` set when the descriptor fails (what was written stays).
bool pwrite_all(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset, std::error_code& ec);

class file_writers {
public:
    // How a piece reaches its file; the default is pwrite until all is written.
    using write_function = std::function<bool(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset,
                                              std::error_code& ec)>;

    class file;
    using file_ptr = std::shared_ptr<file>;

    // `threads` may be 0: every piece is then written by write() itself.
    explicit file_writers(std::size_t threads, std::size_t max_queued = 64, write_function write = {});
    ~file_writers();
    file_writers(const file_writers&) = delete;
    file_writers& operator=(const file_writers&) = delete;

    // A file to write into; `what` names it in a failure.
    file_ptr open(vyro::kit::unique_fd fd, std::string what);
    // Queues the `size` bytes at `data` (which `hold` keeps) for `offset` in `to`.
    void write(const file_ptr& to, std::uint64_t offset, const_chunk hold, const std::uint8_t* data, std::size_t size);
    // Queues the copy of `size` bytes of `source` from `source_offset` to
    // `offset` in `to`. The caller keeps `source` open until finish() or the
    // end of this object. A source that ends before the range does is a
    // failure (EIO).
    void copy(const file_ptr& to, std::uint64_t offset, int source, std::uint64_t source_offset, std::size_t size);
    // Waits until every piece is written and every file let go of is closed.
    void finish();

    // Threads worth using on this machine: the cores but one (the caller's),
    // from one to three (more only wait on each other in the file system).
    static std::size_t default_threads();

private:
    struct state;
    struct piece;

    void queue(piece p);
    void run();
    void stop();  // drops what is queued and joins the threads

    std::shared_ptr<state> m_state;
    std::vector<std::thread> m_threads;
};

}  // namespace vyro::pipeline
