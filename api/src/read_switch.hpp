#pragma once
// Whether the websocket library reads one connection now: what turns the
// read gate's verdict (read_gate.hpp) into the library's reading, so that
// the library reads exactly while the gate is open, with one read at most
// under way.
//
// The library reads a connection one read at a time: at the end of each
// read's handler it issues the next one, unless its reading was paused. A
// pause takes effect at once (no further read is issued); a resume issues
// a read at once, whether or not one is under way. So neither can follow
// the gate blindly:
// - the library's own resume is posted: run after a later pause, it would
//   read a connection the gate holds, and its next resume would then start
//   a read beside the one under way, both into the library's one buffer
//   (bytes lost: a message left half-read for good);
// - a pause while a read is under way leaves that read to end by itself,
//   and the gate may open again before it has: the library must read on
//   after it, and issue nothing beside it.
// Here the library's reading resumes only where it was paused here, the
// gate is open and no read is under way; `look` decides that from the
// present state, whenever called: once the gate opens (posted, so never
// inside the gate's release) and once a read's handler ends without
// issuing another. A stale look changes nothing.
//
// `library_t` gives: pause() and resume() (the library's own, at once),
// reading() (a read is under way: issued and its handler not yet ended)
// and open() (the connection may still read: open, or closing and waiting
// for its client's close frame).
//
// Threads: the server's I/O thread only, as the library's handlers;
// checked at each entry (io_thread.hpp).

#include "io_thread.hpp"

namespace vyro::api::detail {

class read_switch {
public:
    // The gate paused the connection: the library issues no further read.
    template <typename library_t>
    void pause(library_t& library)
    {
        VYRO_API_IO_THREAD_ONLY();
        m_paused = true;
        library.pause();
    }

    // The gate opened (`open_gate`), or a read's handler ended: resumes
    // the library's reading if it is paused here and nothing stands in the
    // way; true when it did.
    template <typename library_t>
    bool look(library_t& library, bool open_gate)
    {
        VYRO_API_IO_THREAD_ONLY();
        if (!m_paused || !open_gate || library.reading() || !library.open())
            return false;
        m_paused = false;
        library.resume();
        return true;
    }

    bool paused() const
    {
        VYRO_API_IO_THREAD_ONLY();
        return m_paused;
    }

private:
    bool m_paused = false;
};

}  // namespace vyro::api::detail
