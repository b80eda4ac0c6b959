#pragma once
// What the deliveries of one broadcast share: the frame made for its first
// subscriber of each codec (text, binary), reused by the rest, so that a
// broadcast is serialised once however many subscriptions it reaches (a
// long one once per subscribing user, see made_on_workers); and
// for each subscribing user, that user's hold on the frame (its charge), so
// that a user is charged once per frame however many of its connections
// hold it. The registry opens a scope around its fan-out; a delivery
// outside any scope makes its own frame.
//
// Threads: a scope belongs to the thread that opened it (thread-local);
// what it holds is handed to other threads by shared pointer.

#include <map>
#include <memory>
#include <utility>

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
    // `owner`'s hold on the frame of this codec kind (null before its
    // first delivery).
    std::shared_ptr<void>& hold(const void* owner, bool binary) { return m_holds[{owner, binary}]; }
    // What `owner`'s deliveries of this codec kind made on the codec
    // workers share (null before the first): a long broadcast's frame is
    // made per subscribing user, in that user's turn.
    std::shared_ptr<void>& made_on_workers(const void* owner, bool binary) { return m_on_workers[{owner, binary}]; }
    // The broadcast's message as the fan-out found it, copied once for the
    // deliveries made on the codec workers (null before the first): the
    // request is completed, and so written to, as soon as the fan-out
    // ends, while those may not have begun.
    std::shared_ptr<const void>& message_copy() { return m_message_copy; }

private:
    fanout_scope* m_previous = nullptr;
    std::shared_ptr<void> m_frames[2];
    std::map<std::pair<const void*, bool>, std::shared_ptr<void>> m_holds;
    std::map<std::pair<const void*, bool>, std::shared_ptr<void>> m_on_workers;
    std::shared_ptr<const void> m_message_copy;
};

}  // namespace vyro::api::detail
