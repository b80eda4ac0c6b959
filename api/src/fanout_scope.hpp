#pragma once
// What the deliveries of one broadcast share: the frame made for its first
// subscriber of each codec (text, binary), reused by the rest, so that a
// broadcast is serialised once however many subscriptions it reaches. The
// registry opens a scope around its fan-out; a delivery outside any scope
// makes its own frame.
//
// Threads: a scope belongs to the thread that opened it (thread-local);
// what it holds is handed to other threads by shared pointer.

#include <memory>

namespace vyro::api::detail {

class fanout_scope {
public:
    fanout_scope();
    ~fanout_scope();
    fanout_scope(const fanout_scope&) = delete;
    fanout_scope& operator=(const fanout_scope&) = delete;

    // The innermost scope open on this thread; null outside any.
    static fanout_scope* current();
    // The frame of this codec kind made so far (null before the first).
    std::shared_ptr<void>& frame(bool binary) { return m_frames[binary ? 1 : 0]; }

private:
    fanout_scope* m_previous = nullptr;
    std::shared_ptr<void> m_frames[2];
};

}  // namespace vyro::api::detail
