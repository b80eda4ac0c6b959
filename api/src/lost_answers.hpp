#pragma once
// Connections owed an answer, or the decoding of a message they sent, that
// could not be handed on: memory ran out while a router thread or a codec
// worker passed it towards the I/O thread.
// Left so, the client would wait for good for an answer that will not come;
// each is closed instead (1011), on the I/O thread.
//
// Listing one allocates nothing, since allocating is what just failed: a
// flag and a link in the connection's own record, under a mutex, and a wake
// of the I/O thread through the mailbox's eventfd. The I/O thread takes the
// list at its next turn of the mailbox.
//
// Threads: add() from any thread; take() on the I/O thread.

#include <memory>
#include <mutex>
#include <vector>

#include "connection_record.hpp"

namespace vyro::api::detail {

class lost_answers {
public:
    // Lists the connection once, however often it is added.
    void add(const record_ptr& record) noexcept
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (record->answer_lost)
            return;
        record->answer_lost = true;
        record->next_lost = std::move(m_head);
        m_head = record;
    }

    // Every listed connection, the list left empty.
    std::vector<record_ptr> take()
    {
        std::vector<record_ptr> taken;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto at = m_head; at; at = at->next_lost)
            taken.push_back(at);
        for (auto& record : taken) {
            record->next_lost.reset();
            record->answer_lost = false;
        }
        m_head.reset();
        return taken;
    }

private:
    std::mutex m_mutex;
    record_ptr m_head;
};

}  // namespace vyro::api::detail
