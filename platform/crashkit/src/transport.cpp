/*
 * Posts one envelope over HTTP with libcurl and sorts the outcome into sent, retry or rejected.
 * The call blocks until an answer arrives or a limit runs out. Failures before an answer count as
 * retry; after that the HTTP status decides. Error texts carry the URL, which contains neither the
 * key nor the secret.
 */
#include "vyro/crashkit/transport.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace vyro::crashkit {

namespace {

// libcurl treats any count other than the one it passed in as a write error, so the full size is
// returned. Without this callback the answer's body would go to standard output.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void global_init_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

post_result post_envelope(const dsn& target, const std::string& envelope, std::string& error, const post_limits& limits)
{
    global_init_once();
    const std::string url = target.envelope_url();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        error = "cannot create a transfer for " + url;
        return post_result::retry;
    }
    struct curl_slist* raw_headers = nullptr;
    raw_headers = curl_slist_append(raw_headers, "Content-Type: application/x-sentry-envelope");
    raw_headers = curl_slist_append(raw_headers, ("X-Sentry-Auth: " + target.auth_header("vyro-crashkit/1.0")).c_str());
    // libcurl keeps only a pointer to this list, so it must live until the transfer is over.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, &curl_slist_free_all);

    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed, so the auth header goes to the configured host only; a 302 ends
    // up as rejected.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which matters in a program with several
    // threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, envelope.data());
    // The size is given explicitly because attachments may contain zero bytes, where libcurl would
    // otherwise end the body. The envelope itself is not copied and must stay unchanged during the
    // transfer.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "vyro-crashkit/1.0");
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &discard_body);

    const CURLcode code = curl_easy_perform(handle);
    if (code != CURLE_OK) {
        error = "posting to " + url + " failed: " + curl_easy_strerror(code);
        return post_result::retry;
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) {
        error.clear();
        return post_result::sent;
    }
    error = "posting to " + url + " answered HTTP " + std::to_string(status);
    // Too many requests, server errors and statuses below 200 may pass with time. The rest, such
    // as 400 or 413, would meet the same answer again.
    if (status == 429 || status >= 500 || status < 200)
        return post_result::retry;
    return post_result::rejected;
}

}  // namespace vyro::crashkit
