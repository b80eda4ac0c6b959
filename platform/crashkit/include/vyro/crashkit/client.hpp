#pragma once
// The process-wide reporting client: scope (user, contexts, tags, release,
// breadcrumb trail), event capture, delivery and crash records.
//
// init() sets the client up from `options` and starts one delivery thread.
// capture_event() completes the event with the scope, turns it into an
// envelope with the attachment files and stores it in the outbox
// "<database_path>/outbox" (outbox.hpp) before it returns; the delivery
// thread then posts what the outbox holds to the collector, oldest first, and
// removes each envelope the collector took or refused for good. An envelope
// that could not be delivered stays for the next attempt, which comes with
// the next capture or the next init(). So nothing is lost on a failed post, a
// crash or an exit before delivery.
//
// Attachments are sent as they are, byte for byte. Limits, each noted in the
// event's "extra" when it applies:
// - an attachment larger than options::max_attachment_size (2 MiB) is sent as
//   its last max_attachment_size bytes ("attachments_cut": file name, size,
//   bytes sent);
// - when the outbox has no room for a fatal event with its attachments, the
//   event is kept without them ("attachments_left_out").
// The outbox holds at most options::max_outbox_bytes (64 MiB) of envelopes;
// when it is full, events that are not fatal make room, oldest first; a fatal
// event (level "fatal") or a crash report is never dropped.
//
// Crashes: init() sets the crash record of the run before aside and installs
// the crash handler (crash_handler.hpp) for this run; every scope change is
// copied to the handler, so a crash record carries the release, user,
// contexts, tags and last breadcrumbs of the run that crashed.
// report_crashes(), called once the host has set the new run's scope up,
// turns each record set aside into one fatal event (the crashed run's scope,
// completed by the current one where the record lacks a part), keeps it in
// the outbox and only then removes the record.
//
// Without a DSN the client starts (init() answers 0) and drops every event
// but the reports of earlier crashes, which wait in the outbox for a start
// with a DSN. The DSN's secret never appears in a log line or on disk.
//
// Every operation may be called from any thread; they are serialised by one
// mutex. Operations before init() or after shutdown() change the scope only
// (events are dropped). shutdown() stops the delivery thread after the post in
// progress (bounded by post_limits) and leaves undelivered envelopes in the
// outbox.

#include <chrono>
#include <cstdarg>
#include <cstdint>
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
    // Largest share of an attachment that is sent: its last bytes.
    std::size_t max_attachment_size = 2u << 20;
    std::uint64_t max_outbox_bytes = 64u << 20;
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
// full or failing; the last two are logged).
std::string capture_event(value event);

// Reports the crashes of earlier runs (see above); the number of crash
// reports kept in the outbox. Records that could not be kept stay for the
// next start. 0 when not started.
std::size_t report_crashes();

// Asks for a delivery round and waits until it ended or `timeout` passed.
// True when the outbox was empty at the end of the round.
bool flush(std::chrono::milliseconds timeout);

// Physical memory of the machine in bytes (0 when unknown).
unsigned long long physical_memory_bytes();

}  // namespace vyro::crashkit
