#pragma once
// One HTTP(S) GET of one URL into a temporary file or a memory buffer.
//
// A job is always owned through std::shared_ptr. Its owner sets the URL (and
// may announce the expected size), then hands it to the downloader
// (downloader.hpp), which sets up the destination on the caller's thread and
// runs execute_download() on one of its workers. That run resumes after
// interruptions from the bytes already received, waits out a cool-down before
// each retry while reporting a countdown through set_retry_countdown(), tries
// a URL on the storage host through the content-delivery host first and falls
// back to the storage host once when that answers badly, and ends by calling
// on_complete() exactly once, on the worker, with one of the results below.
//
// Content rules:
// - The HTTP status is checked before any body byte reaches the destination:
//   the body of an error answer is never written nor counted in the resume
//   offset. 5xx and 429 answers are retried like network errors, but at most
//   set_max_status_retries() times when the owner set a limit (a server that
//   keeps answering so ends the job with result::retries_exhausted, its
//   reason the URL and the last status); a 200 answer to a ranged request
//   restarts the content from byte 0.
// - Redirects: at most 10, to http or https only, and from an https address
//   to https only (a refused redirect ends the job with
//   result::retries_exhausted, as no retry mends it). TLS verification stays
//   on.
// - An address libcurl cannot parse (a space in it, say) ends the job at once
//   with result::retries_exhausted, its reason the URL and libcurl's words
//   ("URL using bad/illegal format ..."): no retry mends it.
// - Bounds: a destination takes at most the content limit
//   (set_content_limit), else the expected total (set_expected_total) when
//   one was announced, else max_memory_content bytes in memory and
//   transfer_limits::max_unknown_file_size bytes into a file; more ends the
//   job with result::write_error.
// - Deadline: the whole transfer, its attempts and cool-downs together, ends
//   with result::timed_out (not retried) once it has run for
//   transfer_limits::deadline_base seconds plus its bound above at
//   transfer_limits::min_average_rate bytes per second: a trickle that keeps
//   above the low-speed rule still ends. An owner whose transfers share one
//   deadline (a depot fetched in several forms) sets it with set_deadline.
//   Never before the deadline, on std::chrono::steady_clock: an answer still
//   arriving keeps its attempt until then.
//
// Reasons: every failed attempt is logged (warning) with its URL and the
// transport's reason, and when it is retried, with the cool-down before the
// retry; failure_reason() keeps the last one for the owner (see there). An
// owner's sink that refused the content for what it is gives the reason
// instead (content_sink::refusal), and the line says the answer was not
// taken.
// Every line and reason of a job shows a URL through kit::printable_url
// only: a signed address's password, query values and fragment reach none.
// A job given a subject (set_subject) names it at the head of each line it
// logs, so that transfers whose URLs read alike once masked are told apart.
// - A 206 answer without Content-Range to a request that asked for no range
//   is the whole content.
//
// Files: the job's own file destination is written in pieces of
// file_write_size bytes (fewer only at the end of an attempt, or when the
// answer stalled for a second); for result::ok, not_found and forbidden it is
// closed before on_complete() so the owner may read, move or replace it
// there. The destructor removes the file named by get_tempfile_path(). An
// owner may instead hand the job a content_sink of its own
// (content_sink.hpp), which then receives every byte of a file transfer.
//
// Threads: on_progress() runs on a timer-pool thread while an attempt is under
// way (never two at once), then once more on the worker before a successful
// on_complete(); set_retry_countdown() and on_complete() run on the worker.
// The operations that take the job's lock (set_url, get_url, abort_transfer,
// get_abort_status, set/get_tempfile_path, set_expected_total,
// get_download_now_and_total, ...) may be called from any thread. A job never
// calls its owner while it holds its own lock.

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "vyro/downloader/content_sink.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/printable_url.hpp"
#include "vyro/kit/spin_rw_lock.hpp"
#include "vyro/kit/unique_fd.hpp"
#include "vyro/util/shared_object.hpp"

namespace vyro::downloader {

// Cool-downs in seconds before a retry at cool-down level 0, 1 and 2 (the
// level rises with each retry and stays at 2), and the retries allowed after
// failed attempts (-1: no limit).
struct download_config {
    std::uint32_t cooldown_seconds[3];
    std::int32_t max_retries;
};

// The results that reach on_complete() and set_retry_countdown(); 1 to 9 are
// the error codes of the update status report.
namespace result {
constexpr int ok = 200;               // the server answered 200 or 206 and all bytes arrived
constexpr int error = 1;              // other transfer errors, 5xx and 429 answers (retried)
constexpr int init_failed = 2;        // no transfer handle (final), or libcurl's init error (retried)
constexpr int couldnt_connect = 3;    // retried
constexpr int partial_file = 4;       // the answer ended before its announced length; retried
constexpr int write_error = 5;        // the destination refused bytes; final, never retried
constexpr int timed_out = 6;          // connect time-out or the low-speed rule; retried
constexpr int retries_exhausted = 7;  // a retryable error after the retries were used up, or
                                      // an answer that no retry can mend (HTTP 400, 410, ...,
                                      // a refused redirect or scheme, a malformed URL)
constexpr int not_found = 8;          // HTTP 404
constexpr int forbidden = 9;          // HTTP 403
constexpr int aborted = 10;           // abort_transfer() was called; no cool-down ran
}  // namespace result

// The storage host, whose URLs are accelerated, and the content-delivery host
// that replaces it. Both are compared and replaced as plain text, so a port
// may be part of either.
struct host_names {
    std::string storage;
    std::string accelerated;
};

// The host names that new jobs start with. The process-wide default comes
// from the product's configuration; tools and tests may replace it.
host_names default_host_names();
void set_default_host_names(const host_names& names);

// Time and size limits of a transfer (the product's values are the defaults).
struct transfer_limits {
    std::uint32_t connect_timeout_ms = 20000;
    std::uint32_t low_speed_time_s = 20;  // below low_speed_limit this long: time-out
    std::uint32_t low_speed_limit = 300;  // bytes per second
    // The deadline of a whole transfer: deadline_base seconds plus its bound
    // at min_average_rate bytes per second (see the content rules above).
    std::uint32_t deadline_base_s = 300;
    std::uint32_t min_average_rate = 32 * 1024;
    // A file transfer whose size no one announced takes at most this.
    std::int64_t max_unknown_file_size = std::int64_t{4} << 30;

    // How long a transfer of at most `bound` bytes may take in all.
    std::chrono::seconds deadline_for(std::int64_t bound) const;
};

// The limits new jobs start with (the product's values unless replaced). A
// program may shorten them for a run (the installer reads a setting of its
// environment); set them before the first job is made.
transfer_limits default_transfer_limits();
void set_default_transfer_limits(const transfer_limits& limits);

class download_job : public vyro::util::shared_object<download_job> {
public:
    static constexpr std::size_t max_memory_content = 16u * 1024u * 1024u;
    // The pieces the job's own file destination is written in.
    static constexpr std::size_t file_write_size = 256u * 1024u;
    static constexpr const char* user_agent = "QuarvoDownloader/1.0";

    explicit download_job(const download_config& config);
    // Removes the file named by get_tempfile_path(), if any.
    ~download_job() override;

    // Notifications for derived jobs; the defaults do nothing. They must not
    // throw out of on_progress().
    virtual void on_progress();
    virtual void on_complete(int result);
    // `error` is the result being retried and `seconds_left` the countdown;
    // (0, 0) ends each cool-down.
    virtual void set_retry_countdown(int error, std::uint32_t seconds_left);

    void set_url(const std::string& url);
    std::string get_url() const;
    // What the job fetches, in words ("xz form of depot 'app'"), named
    // outside the URL in every line the job logs; empty (the default): the
    // lines name the URL alone. Set before the job is queued; the failure
    // reason (failure_reason) stays the URL and the cause.
    void set_subject(const std::string& subject);

    // Ends the job as soon as possible: a running attempt is stopped, a
    // cool-down is cut short, and the job completes with result::aborted. An
    // abort is never withdrawn.
    void abort_transfer();
    bool get_abort_status() const;

    // Destinations; the downloader calls one of them before queueing the job.
    // The file is a new file (mode 0600) with a random name in the temporary
    // folder (set_temp_folder, else the system's), created without following
    // a link and never over an existing name; when it cannot be created the
    // job ends with result::write_error. A job given a content sink
    // (set_content_sink, before it is queued) makes no file: its file
    // transfer goes to the sink.
    void setup_file_destination();
    void setup_string_destination();
    void set_content_sink(std::unique_ptr<content_sink> sink);

    void set_tempfile_path(const boost::filesystem::path& path);
    boost::filesystem::path get_tempfile_path() const;
    // Closes the file destination if it is open; false when flushing or
    // closing it failed.
    bool close_file_content();

    // Progress figures. Byte counts cover the whole content, also across
    // resumed attempts. An expected total above 0 also bounds the content
    // (see the content rules above) from the next attempt on.
    void set_expected_total(std::int64_t total);
    // The most bytes the content may have (0: the expected total bounds it,
    // else the destination's maximum); from the next attempt on.
    void set_content_limit(std::int64_t limit);
    void set_download_now_and_total(std::int64_t now, std::int64_t total);
    void set_download_total(std::int64_t total);
    std::int64_t get_download_total() const;
    void get_download_now_and_total(std::int64_t& now, std::int64_t& total) const;
    // How many times the content started over from byte 0 after bytes had
    // been taken (a 200 answer to a ranged request, a range the server
    // cannot serve, a range other than asked for): the bytes before were
    // thrown away. The progress figure is 0 from that moment on, of the
    // whole content.
    std::uint32_t content_restarts() const;

    // Offers size x count bytes to the destination; returns the bytes taken
    // and adds them to the resume offset. Only the worker calls it.
    std::size_t write_data(const void* data, std::size_t size, std::size_t count);

    // Runs the whole transfer on the calling thread; returns after the one
    // on_complete() call.
    void execute_download();

    // (retry, result) for a libcurl error code.
    std::pair<bool, int> get_strategy(int curl_code) const;
    // Waits out the current cool-down, reporting the countdown; returns false
    // when the job was aborted meanwhile.
    bool cooldown_retry(int error);

    // Why the transfer failed, for the owner's report, once on_complete() was
    // called with another result than ok (or during a cool-down, why the
    // attempt before it failed): the URL asked for, as kit::printable_url
    // shows it (no user information, query value or fragment), and the
    // transport's reason, such as "http://host/a: HTTP status 404",
    // "...: Could not resolve host: x.invalid" or "...: Failed to connect to
    // 127.0.0.1 port 80 after 0 ms: Couldn't connect to server (Connection
    // refused)", libcurl's words with the pieces of the URL the printable
    // form hides masked too (kit::mask_url_parts); "" before any failure. A transfer that ran out of time says
    // what its last attempt before the deadline met ("...: no complete answer
    // before the transfer's deadline; the last attempt failed: ...").
    std::string failure_reason() const;
    // Whether the transfer ended because its deadline passed.
    bool deadline_passed() const;

    // Settings a job takes before it is queued.
    void set_host_names(const host_names& names);
    void set_temp_folder(const boost::filesystem::path& folder);
    void set_transfer_limits(const transfer_limits& limits);
    const transfer_limits& limits() const { return m_limits; }
    // The deadline of the whole transfer, instead of one reckoned from its
    // start and bound (transfer_limits::deadline_for).
    void set_deadline(std::chrono::steady_clock::time_point deadline);
    // Retries allowed after answers with a 5xx or 429 status, counted apart
    // from the configuration's max_retries (which still bounds them); -1, the
    // default: such answers count like any other retryable error. An owner
    // with another place to fetch the content from (a depot's next form)
    // sets a small limit so that a server that keeps refusing gives way.
    void set_max_status_retries(std::int32_t retries);
    // The certificate authorities (a PEM bundle) that https answers must be
    // signed by; the system's when none is set.
    void set_certificate_authorities(const boost::filesystem::path& bundle);
    // One countdown step (1 s) and the progress sampling period (500 ms).
    void set_cooldown_tick(std::chrono::milliseconds tick);
    void set_progress_interval(std::chrono::milliseconds interval);
    std::chrono::milliseconds progress_interval() const { return m_progress_interval; }

    // The resume offset: bytes the destination took. Read it on the worker
    // (in on_complete) or once the transfer has ended.
    std::int64_t bytes_written() const { return m_bytes_written; }
    // The HTTP status of the last attempt's answer (404 for a file the
    // server does not have under that address; 400 and 410 end the job with
    // result::retries_exhausted), 0 when it brought none. Read it on the
    // worker (in on_complete) or once the transfer has ended.
    long last_status() const { return m_last_status; }

    // State of one attempt, shared with the transfer's callbacks.
    struct attempt;

protected:
    // Which destination the setup operations chose.
    enum class destination { none, file, memory };
    destination m_destination = destination::none;
    // Derived jobs take the downloaded text from here in on_complete().
    std::stringbuf m_string_content;
    // Whether the job's own file destination is still open (it is closed
    // before on_complete() for result::ok, not_found and forbidden).
    bool file_destination_open() const;

private:
    friend struct attempt;
    // The transfer handles of one execute_download(); defined with the code.
    struct transfer;
    enum class outcome { done, retry, fallback, restart };
    // What an attempt leads to, and the result it reports (the error being
    // retried for outcome::retry).
    struct verdict {
        outcome next;
        int result;
    };

    // One attempt: set the options, run the transfer, judge its answer.
    verdict _run_attempt(transfer& t, const std::string& url, bool accelerated, bool may_restart);
    void _configure(transfer& t, attempt& a, const std::string& url);
    // libcurl's result code; CURLE_OPERATION_TIMEDOUT once the deadline
    // passed with the answer still under way.
    int _perform(transfer& t);
    verdict _classify(attempt& a, int curl_code, const std::string& url, bool accelerated, bool may_restart);
    // The one retry-limit rule: a retry of `error`, or the end with
    // result::retries_exhausted once max_retries are used up.
    verdict _retry_or_exhausted(int error) const;
    int _finish_success();
    bool _reset_content();
    bool _flush_content();
    void _wake();
    // The bound of the content and the deadline of the whole transfer.
    std::int64_t _content_bound() const;
    std::chrono::steady_clock::time_point _deadline() const;
    // Records why an attempt failed.
    void _failed_because(const std::string& url, const std::string& reason);
    // The end of a transfer whose deadline passed.
    verdict _deadline_verdict(const std::string& url);
    // A 5xx or 429 answer: retried while both limits allow.
    verdict _retry_status();
    // Logs a failed attempt with its reason: the retry and its cool-down, or
    // the end.
    void _report_attempt(const verdict& v) const;
    // The head of the job's log lines after "Downloader: ": the subject and
    // ": ", or nothing.
    std::string _lead() const;
    // Why the owner's sink refused the content (content_sink::refusal), or
    // "" (the worker's only).
    std::string _refusal() const;

    host_names m_hosts;
    boost::filesystem::path m_temp_folder;
    transfer_limits m_limits;

    mutable vyro::kit::spin_rw_lock m_lock{16};
    std::string m_url;     // L
    bool m_abort = false;  // L

    download_config m_config;
    std::chrono::milliseconds m_progress_interval{500};
    std::chrono::milliseconds m_cooldown_tick{1000};
    std::uint32_t m_cooldown_level = 0;
    std::int32_t m_retries = 0;
    std::int32_t m_max_status_retries = -1;
    std::string m_subject;
    std::int32_t m_status_retries = 0;  // retries after a 5xx or 429 answer
    bool m_status_retry = false;        // the verdict being reported is one of them

    boost::filesystem::path m_tempfile_path;  // L
    // The file destination: the job's own file (file_content, defined with
    // the code) or the owner's sink. Touched only by the worker (and by the
    // set-up before the job is queued).
    struct file_content;
    std::unique_ptr<content_sink> m_sink;
    file_content* m_file_content = nullptr;  // m_sink when it is the job's own file
    std::int64_t m_download_now = 0;         // L
    std::uint32_t m_restarts = 0;            // L
    std::int64_t m_download_total = 0;       // L
    std::int64_t m_expected_total = 0;       // L
    std::int64_t m_content_limit = 0;        // L
    bool m_first_total_known = false;        // L
    std::int64_t m_first_total = 0;          // L
    std::int64_t m_bytes_written = 0;
    long m_last_status = 0;
    std::int64_t m_byte_limit = INT64_MAX;            // the bound when an attempt began
    std::chrono::steady_clock::time_point m_started;  // when execute_download() began
    // Set by the owner: the deadline to keep instead of one from m_started.
    std::optional<std::chrono::steady_clock::time_point> m_fixed_deadline;
    std::string m_certificate_authorities;
    std::string m_failure_reason;    // L
    std::string m_last_cause;        // L: the reason of the last failure, without its URL
    bool m_deadline_passed = false;  // L

    // Wakes a cool-down or a waiting transfer when the job is aborted.
    std::mutex m_wake_mutex;
    std::condition_variable m_wake_condition;
    transfer* m_active = nullptr;  // guarded by m_wake_mutex
};

}  // namespace vyro::downloader
