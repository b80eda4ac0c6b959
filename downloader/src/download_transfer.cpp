// A download job's transfer over libcurl: the attempts, how each answer is
// judged, the fallback from the content-delivery host, and the deadline.

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>

#include "http_answer.hpp"
#include "vyro/downloader/download_job.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/printable_url.hpp"
#include "vyro/util/periodic.hpp"
#include "vyro/util/rw_lockable.hpp"

namespace vyro::downloader {

namespace {

constexpr const char* subsystem = "downloader";
constexpr long max_redirects = 10;
// libcurl hands the write callback what one socket read brought; a larger
// buffer means fewer calls on fast links (curl's own tool uses 100 KiB).
constexpr long receive_buffer = 256 * 1024;
// An answer that brought nothing for this long has its bytes so far put on
// disk: a process killed while the server stalls keeps what it received.
constexpr auto stall_flush_after = std::chrono::seconds(1);
// libcurl reckons its time-out from its own start in whole milliseconds,
// rounded so that it may end an attempt up to a millisecond before the
// deadline: the deadline is judged here, on the steady clock (_perform), and
// libcurl's time-out, this much later, is a backstop only.
constexpr auto curl_timeout_backstop = std::chrono::seconds(1);
// The longest wait for libcurl's sockets before looking at the abort flag
// and the deadline again.
constexpr auto longest_poll = std::chrono::milliseconds(1000);

}  // namespace

// What one attempt learned about the answer, shared with the libcurl callbacks.
struct download_job::attempt {
    download_job* job = nullptr;
    CURL* curl = nullptr;
    std::int64_t offset = 0;  // resume offset this attempt asked for (0: no Range)
    bool ranged = false;

    const char* error_text = nullptr;  // libcurl's words on a failure

    bool decided = false;
    bool accepted = false;        // the body goes to the destination
    bool range_mismatch = false;  // a 206 for other bytes than we asked for
    bool reset_failed = false;    // a restart from 0 could not empty the destination
    bool flush_failed = false;    // bytes of a stalled answer could not be put on disk
    long status = 0;

    std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
    bool flushed_since_data = true;

    detail::answer_headers headers;

    // Puts what arrived so far where it survives the process.
    bool flush() { return job->_flush_content(); }

    // Looks at the status once, before the first body byte (or at the end of
    // an answer without a body).
    void decide()
    {
        if (decided)
            return;
        decided = true;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status == 206) {
            // Without a Content-Range a 206 says nothing about its bytes: to
            // a request without a Range they are the whole content.
            const bool whole = !ranged && !headers.range_given;
            if (!whole && headers.range.first != offset) {
                range_mismatch = true;
                return;
            }
            accepted = true;
        } else if (status == 200) {
            if (offset > 0) {
                // The server sent the whole content again.
                if (!job->_reset_content()) {
                    reset_failed = true;
                    return;
                }
                offset = 0;
            }
            accepted = true;
        }
    }
};

// The libcurl handles of one transfer, made by execute_download() and used by
// each of its attempts.
struct download_job::transfer {
    CURL* curl = curl_easy_init();
    CURLM* multi = curl_multi_init();
    // libcurl writes what went wrong here; it outlives every attempt.
    char error_text[CURL_ERROR_SIZE] = {};
    transfer() = default;
    transfer(const transfer&) = delete;
    transfer& operator=(const transfer&) = delete;
    ~transfer()
    {
        if (multi)
            curl_multi_cleanup(multi);
        if (curl)
            curl_easy_cleanup(curl);
    }
};

namespace {

int transfer_info(void* client, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t)
{
    auto* a = static_cast<download_job::attempt*>(client);
    if (a->accepted) {
        a->job->set_download_now_and_total(a->offset + dlnow, dltotal > 0 ? a->offset + dltotal : 0);
        if (!a->flushed_since_data && std::chrono::steady_clock::now() - a->last_data >= stall_flush_after) {
            a->flushed_since_data = true;
            if (!a->flush()) {
                a->flush_failed = true;
                return 1;
            }
        }
    }
    return a->job->get_abort_status() ? 1 : 0;
}

size_t data_writer(char* data, size_t size, size_t count, void* client)
{
    auto* a = static_cast<download_job::attempt*>(client);
    a->decide();
    // Returning less than offered ends the transfer with a write error; the
    // attempt's outcome then follows from the status.
    if (!a->accepted)
        return 0;
    a->last_data = std::chrono::steady_clock::now();
    a->flushed_since_data = false;
    return a->job->write_data(data, size, count);
}

size_t header_reader(char* data, size_t size, size_t count, void* client)
{
    static_cast<download_job::attempt*>(client)->headers.on_line(data, size * count);
    return size * count;
}

bool retryable_status(long status) { return status == 429 || (status >= 500 && status <= 599); }

std::string status_reason(long status) { return "HTTP status " + std::to_string(status); }

// libcurl's own sentence for a failed transfer of `url`, and for a
// connection that failed the system's reason too ("Connection refused").
// libcurl names the parts of the address it read ("Could not resolve host:
// <name>"), which for an address whose password was cut short are its user
// name and password: what the URL's printable form hides is masked here too.
std::string curl_reason(const download_job::attempt& a, CURLcode code, const std::string& url)
{
    std::string text = a.error_text != nullptr && a.error_text[0] != '\0' ? a.error_text : curl_easy_strerror(code);
    long os_error = 0;
    if (code == CURLE_COULDNT_CONNECT && curl_easy_getinfo(a.curl, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK &&
        os_error != 0)
        text += " (" + std::string(std::strerror(static_cast<int>(os_error))) + ")";
    return vyro::kit::mask_url_parts(text, url);
}

}  // namespace

void download_job::_wake()
{
    std::lock_guard<std::mutex> lock(m_wake_mutex);
    if (m_active)
        curl_multi_wakeup(m_active->multi);
    m_wake_condition.notify_all();
}

int download_job::_finish_success()
{
    if (m_destination == destination::file) {
        // A file that never opened, or that could not be written to its end,
        // holds no content.
        if (!m_sink || !m_sink->finish()) {
            if (_refusal().empty())
                VYRO_LOG_ERROR(subsystem, "Downloader: %scould not write the content of %s\n", _lead().c_str(),
                               vyro::kit::printable_url(get_url()).c_str());
            else
                _failed_because(get_url(), _refusal());
            return result::write_error;
        }
    }
    on_progress();
    return result::ok;
}

void download_job::_configure(transfer& t, attempt& a, const std::string& url)
{
    CURL* curl = t.curl;
    m_byte_limit = _content_bound();
    a.job = this;
    a.curl = curl;
    t.error_text[0] = '\0';
    a.error_text = t.error_text;
    a.offset = m_bytes_written;
    a.ranged = a.offset > 0;
    // libcurl keeps its own copy of every text option.
    const std::string range = a.ranged ? std::to_string(a.offset) + "-" : std::string();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(_deadline() - std::chrono::steady_clock::now() +
                                                                   curl_timeout_backstop);

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, t.error_text);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, transfer_info);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &a);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(m_limits.low_speed_time_s));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(m_limits.low_speed_limit));
    // Past what is left of the whole transfer's deadline: a backstop.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left.count(), 1)));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, data_writer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_reader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a);
    // An explicit range rather than libcurl's resume option: libcurl refuses
    // a 200 answer to a resumed request, and we restart from 0 instead.
    curl_easy_setopt(curl, CURLOPT_RANGE, a.ranged ? range.c_str() : nullptr);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_limits.connect_timeout_ms));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A transfer that began over https never continues in the clear.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                     detail::starts_with_ci(url.data(), url.size(), "https://") ? "https" : "http,https");
    if (!m_certificate_authorities.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, m_certificate_authorities.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, receive_buffer);
}

int download_job::_perform(transfer& t)
{
    CURLcode code = CURLE_OK;
    // Stops when this function returns, waiting for a report still running.
    auto sampler = vyro::util::periodic::create_periodic_with_interval(
        m_progress_interval,
        [this] {
            try {
                on_progress();
            } catch (const std::exception& e) {
                VYRO_LOG_ERROR(subsystem, "Downloader: progress report failed: %s\n", e.what());
            } catch (...) {
                VYRO_LOG_ERROR(subsystem, "Downloader: progress report failed\n");
            }
        },
        true);

    if (curl_multi_add_handle(t.multi, t.curl) != CURLM_OK)
        return CURLE_FAILED_INIT;
    {
        std::lock_guard<std::mutex> lock(m_wake_mutex);
        m_active = &t;
    }
    const auto deadline = _deadline();
    bool failed = false;
    bool out_of_time = false;
    int running = 1;
    while (!get_abort_status()) {
        if (curl_multi_perform(t.multi, &running) != CURLM_OK) {
            failed = true;
            break;
        }
        if (running == 0)
            break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            out_of_time = true;
            break;
        }
        // Rounded up, so that the last wait ends at the deadline, not before.
        const auto wait = std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now), longest_poll);
        if (curl_multi_poll(t.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK) {
            failed = true;
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_wake_mutex);
        m_active = nullptr;
    }
    if (failed) {
        code = CURLE_FAILED_INIT;
    } else {
        code = out_of_time ? CURLE_OPERATION_TIMEDOUT : CURLE_ABORTED_BY_CALLBACK;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(t.multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.curl)
                code = msg->data.result;
        }
    }
    curl_multi_remove_handle(t.multi, t.curl);
    return code;
}

download_job::verdict download_job::_classify(attempt& a, int curl_code, const std::string& url, bool accelerated,
                                              bool may_restart)
{
    const auto code = static_cast<CURLcode>(curl_code);
    if (get_abort_status() && code != CURLE_OK)
        return {outcome::done, result::aborted};
    // What arrived goes where it survives before the next attempt asks for
    // the rest (or the job ends).
    if (a.flush_failed || !_flush_content()) {
        _failed_because(url, "its content could not be written");
        return {outcome::done, result::write_error};
    }
    if (code == CURLE_OK)
        a.decide();
    m_last_status = a.decided ? a.status : 0;

    if (a.decided && !a.accepted) {
        if (a.reset_failed)
            return {outcome::done, result::write_error};
        if (a.range_mismatch) {
            VYRO_LOG_WARNING(subsystem, "Downloader: %s%s answered a range other than from byte %lld\n",
                             _lead().c_str(), vyro::kit::printable_url(url).c_str(), static_cast<long long>(a.offset));
            _failed_because(url, "answered a range other than from byte " + std::to_string(a.offset));
            // Start over: the bytes we hold may not belong to this content.
            if (!_reset_content())
                return {outcome::done, result::write_error};
            return _retry_or_exhausted(result::error);
        }
        const long status = a.status;
        if (!(status == 416 && a.ranged && a.headers.range.size == a.offset))
            _failed_because(url, status_reason(status));
        if (status == 403 || status == 404) {
            VYRO_LOG_WARNING(subsystem, "Downloader: %sdownload failed with %d\n", _lead().c_str(),
                             static_cast<int>(status));
            close_file_content();
            return {outcome::done, status == 403 ? result::forbidden : result::not_found};
        }
        if (accelerated) {
            VYRO_LOG_WARNING(subsystem, "Downloader: %saccelerated download failed with %d, trying un-accelerated\n",
                             _lead().c_str(), static_cast<int>(status));
            return {outcome::fallback, result::error};
        }
        if (status == 416 && a.ranged) {
            if (a.headers.range.size == a.offset) {
                // Everything had arrived before the previous attempt failed.
                set_download_total(m_bytes_written);
                return {outcome::done, _finish_success()};
            }
            if (may_restart) {
                VYRO_LOG_WARNING(subsystem, "Downloader: %s%s cannot resume at %lld, starting over\n", _lead().c_str(),
                                 vyro::kit::printable_url(url).c_str(), static_cast<long long>(a.offset));
                if (!_reset_content())
                    return {outcome::done, result::write_error};
                return {outcome::restart, result::error};
            }
        }
        if (retryable_status(status))
            return _retry_status();
        VYRO_LOG_WARNING(subsystem, "Downloader: %sdownload failed with %d\n", _lead().c_str(),
                         static_cast<int>(status));
        return {outcome::done, result::retries_exhausted};
    }

    if (code != CURLE_OK) {
        if (code == CURLE_OPERATION_TIMEDOUT && std::chrono::steady_clock::now() >= _deadline())
            return _deadline_verdict(url);
        // A sink that refused the content says why; libcurl only saw a
        // write that failed.
        const std::string refusal = code == CURLE_WRITE_ERROR ? _refusal() : std::string();
        _failed_because(url, refusal.empty() ? curl_reason(a, code, url) : refusal);
        const auto [retry, res] = get_strategy(code);
        return {retry ? outcome::retry : outcome::done, res};
    }

    set_download_total(m_bytes_written);
    return {outcome::done, _finish_success()};
}

download_job::verdict download_job::_retry_status()
{
    if (m_max_status_retries >= 0 && m_status_retries >= m_max_status_retries)
        return {outcome::done, result::retries_exhausted};
    const verdict v = _retry_or_exhausted(result::error);
    if (v.next == outcome::retry) {
        ++m_status_retries;
        m_status_retry = m_max_status_retries >= 0;
    }
    return v;
}

download_job::verdict download_job::_run_attempt(transfer& t, const std::string& url, bool accelerated,
                                                 bool may_restart)
{
    VYRO_LOG_DEBUG(subsystem, "Downloader: %sjob url (%s)\n", _lead().c_str(), vyro::kit::printable_url(url).c_str());
    attempt a;
    _configure(t, a, url);
    const int code = _perform(t);
    return _classify(a, code, url, accelerated, may_restart);
}

download_job::verdict download_job::_deadline_verdict(const std::string& url)
{
    std::string reason = "no complete answer before the transfer's deadline";
    if (!m_fixed_deadline) {
        const auto span = std::chrono::duration_cast<std::chrono::seconds>(_deadline() - m_started).count();
        reason += " of " + std::to_string(span) + " s";
    }
    // What the attempts before the deadline met is the cause a user can act on.
    std::string last_cause;
    {
        vyro::util::reader_lock_guard guard(m_lock);
        last_cause = m_last_cause;
    }
    if (!last_cause.empty())
        reason += "; the last attempt failed: " + last_cause;
    _failed_because(url, reason);
    {
        vyro::util::writer_lock_guard guard(m_lock);
        m_deadline_passed = true;
    }
    return {outcome::done, result::timed_out};
}

void download_job::_report_attempt(const verdict& v) const
{
    if (v.next == outcome::retry) {
        const std::uint32_t wait = m_config.cooldown_seconds[m_cooldown_level];
        // A status retry counts against its own limit, and says so.
        const int number = m_status_retry ? m_status_retries : m_retries + 1;
        const std::int32_t of = m_status_retry ? m_max_status_retries : m_config.max_retries;
        const std::string limit = of < 0 ? std::string() : " of " + std::to_string(of);
        VYRO_LOG_WARNING(subsystem, "Downloader: %s%s; retry %d%s in %u s\n", _lead().c_str(), failure_reason().c_str(),
                         number, limit.c_str(), wait);
    } else if (v.next == outcome::done && v.result == result::write_error && !_refusal().empty()) {
        VYRO_LOG_WARNING(subsystem, "Downloader: %sthe answer was not taken: %s\n", _lead().c_str(),
                         failure_reason().c_str());
    } else if (v.next == outcome::done && v.result != result::ok && v.result != result::aborted) {
        VYRO_LOG_WARNING(subsystem, "Downloader: %sgiving up with result %d: %s\n", _lead().c_str(), v.result,
                         failure_reason().c_str());
    }
}

std::string download_job::_refusal() const
{
    return m_destination == destination::file && m_sink ? m_sink->refusal() : std::string();
}

std::string download_job::_lead() const { return m_subject.empty() ? std::string() : m_subject + ": "; }

void download_job::execute_download()
{
    m_started = std::chrono::steady_clock::now();
    const std::string job_url = get_url();
    transfer t;
    if (!t.curl || !t.multi) {
        VYRO_LOG_WARNING(subsystem, "Downloader: %sUnable to initialize curl, cannot download from %s\n",
                         _lead().c_str(), vyro::kit::printable_url(job_url).c_str());
        _failed_because(job_url, "libcurl could not be initialised");
        on_complete(result::init_failed);
        return;
    }
    if (m_destination == destination::file) {
        // The sink may hold the beginning already (a transfer of an earlier
        // run): the first attempt asks for the rest.
        const std::int64_t held = m_sink ? m_sink->open() : -1;
        if (held < 0) {
            VYRO_LOG_ERROR(subsystem, "Downloader: %sno destination for %s\n", _lead().c_str(),
                           vyro::kit::printable_url(job_url).c_str());
            _failed_because(job_url, "no destination for its content");
            on_complete(result::write_error);
            return;
        }
        m_bytes_written = held;
    }

    std::string current = job_url;
    bool accelerated = false;
    if (!m_hosts.storage.empty() && !m_hosts.accelerated.empty()) {
        const auto at = current.find(m_hosts.storage);
        if (at != std::string::npos) {
            current.replace(at, m_hosts.storage.size(), m_hosts.accelerated);
            accelerated = current != job_url;
            if (accelerated) {
                VYRO_LOG_DEBUG(subsystem, "Downloader: %saccelerated url -> %s -> %s\n", _lead().c_str(),
                               vyro::kit::printable_url(job_url).c_str(), vyro::kit::printable_url(current).c_str());
            }
        }
    }

    // A failed resume starts the content over once per transfer.
    bool may_restart = true;
    int final_result = result::retries_exhausted;
    for (;;) {
        if (get_abort_status()) {
            final_result = result::aborted;
            break;
        }
        if (std::chrono::steady_clock::now() >= _deadline()) {
            final_result = _deadline_verdict(current).result;
            _report_attempt({outcome::done, final_result});
            break;
        }
        m_status_retry = false;
        const verdict v = _run_attempt(t, current, accelerated, may_restart);
        final_result = v.result;
        _report_attempt(v);
        if (v.next == outcome::done)
            break;
        if (v.next == outcome::fallback) {
            current = job_url;
            accelerated = false;
            curl_easy_reset(t.curl);
            continue;
        }
        if (v.next == outcome::restart) {
            may_restart = false;
            continue;
        }
        // A retry the rules allowed: the cool-down runs first.
        if (!cooldown_retry(final_result)) {
            final_result = result::aborted;
            break;
        }
    }
    on_complete(final_result);
}

}  // namespace vyro::downloader
