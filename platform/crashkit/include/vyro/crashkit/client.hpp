#pragma once
// The process-wide reporting client: scope (user, contexts, tags, release,
// breadcrumb trail), event capture, delivery and crash records.
//
// init() sets the client up from `options` and starts one delivery thread.
// capture_event() completes the event with the scope, turns it into an
// envelope (with the attachment files, each passed through the attachment
// filter) and stores it in the outbox "<database_path>/outbox" before it
// returns; the delivery thread then posts what the outbox holds to the
// collector and removes each envelope the collector took or refused for good.
// An envelope that could not be delivered stays for the next attempt, which
// comes with the next capture or the next init(). So nothing is lost on a
// failed post, a crash or an exit before delivery.
//
// init() also turns a crash record left by an earlier run in the database
// folder into a fatal event in the outbox, and installs the crash handler
// (crash_handler.hpp) for this run.
//
// Without a DSN the client starts (init() answers 0) and drops every event
// but the report of an earlier crash, which waits in the outbox for a start
// with a DSN.
// The DSN's secret never appears in a log line or on disk.
//
// Every operation may be called from any thread; they are serialised by one
// mutex. Operations before init() or after shutdown() change the scope only
// (events are dropped). shutdown() stops the delivery thread after the post in
// progress (bounded by post_limits) and leaves undelivered envelopes in the
// outbox.

#include <chrono>
#include <cstdarg>
#include <functional>
#include <string>
#include <vector>

#include "vyro/crashkit/transport.hpp"
#include "vyro/crashkit/value.hpp"

namespace vyro::crashkit {

// Receives the client's own diagnostics: level (-1 debug to 3 fatal), a
// printf format and its arguments, and the user data given with it.
using logger_function = void (*)(int level, const char* format, va_list args, void* user_data);

struct options {
    std::string dsn;
    std::string database_path;
    std::string handler_path;  // kept for the host; crashes are recorded in process
    bool debug = false;        // debug-level diagnostics reach the logger only when set
    logger_function logger = nullptr;
    void* logger_data = nullptr;
    std::string environment;
    std::string release;
    std::string dist;
    std::vector<std::string> attachments;
    // Applied to the bytes of every attachment before they are sent.
    std::function<std::string(const std::string&)> attachment_filter;
    // Largest share of an attachment that is sent: its last bytes.
    std::size_t max_attachment_size = 1u << 20;
    std::size_t max_breadcrumbs = 100;
    post_limits limits;
};

// 0 when started; 1 when the DSN does not parse or the database folder
// cannot be created (nothing is started then).
int init(options opts);
// 0 when the delivery thread stopped cleanly, 1 when the client was not
// started.
int shutdown();
bool is_initialized();

void set_user(value user);
void set_context(const std::string& key, value context);
void set_tag(const std::string& key, const std::string& text);
void add_breadcrumb(value breadcrumb);

// The event's id, or "" when it was dropped (not started, no DSN, outbox
// failure; the last is logged).
std::string capture_event(value event);

// Asks for a delivery round and waits until it ended or `timeout` passed.
// True when the outbox was empty at the end of the round.
bool flush(std::chrono::milliseconds timeout);

// Physical memory of the machine in bytes (0 when unknown).
unsigned long long physical_memory_bytes();

}  // namespace vyro::crashkit
