#pragma once
// Where the content of a file transfer goes. A download job writes into a
// temporary file of its own by default (download_job::setup_file_destination);
// an owner that does more with the bytes (keeps them for a resume across
// runs, decodes them as they arrive) hands the job a sink of its own before
// the job is queued (download_job::set_content_sink).
//
// Every call comes from the worker that runs the transfer, in this order:
// open() once before the first attempt, then any number of write() and
// restart() calls with flush() between attempts (and when the answer stalls
// for a second), and finish() once when all bytes have arrived (before the
// job's final on_progress() and on_complete(result::ok)). A call that
// returns false ends the job with result::write_error (never retried). The
// job owns its sink and destroys it with itself; a sink is told nothing else
// of the job's end, which its owner learns from on_complete().

#include <cstddef>
#include <cstdint>
#include <string>

namespace vyro::downloader {

class content_sink {
public:
    virtual ~content_sink() = default;

    // The number of bytes the sink holds already (the transfer resumes after
    // them with a Range request), or -1 when it cannot take content.
    virtual std::int64_t open() = 0;
    // The next `size` bytes of the content, in order.
    virtual bool write(const std::uint8_t* data, std::size_t size) = 0;
    // The content starts over from byte 0: the server sent it whole again,
    // or its bytes did not continue the ones held.
    virtual bool restart() = 0;
    // An attempt ended or stalled: bytes the sink buffers go where they
    // survive the process now. A sink may keep what it has not judged yet
    // (a few first bytes) in memory; a later open() then reports only what
    // it kept.
    virtual bool flush() = 0;
    // Every byte of the content has arrived.
    virtual bool finish() = 0;
    // Why the sink refused the content for what it is, once write() or
    // finish() returned false for that reason rather than a failed write
    // ("an HTML page, not the xz form"): the job's failure reason and its
    // line then name it instead of a write that failed (the result stays
    // result::write_error). Empty, the default, otherwise.
    virtual std::string refusal() const { return {}; }
};

}  // namespace vyro::downloader
