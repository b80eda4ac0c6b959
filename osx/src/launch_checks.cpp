#include "vyro/osx/launch_checks.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <boost/filesystem/operations.hpp>

#include "vyro/appkit/workspace.hpp"
#include "vyro/foundation/bundle.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/fs_root.hpp"
#include "vyro/osx/window_texts.hpp"

namespace vyro::osx {

namespace {

constexpr std::size_t max_brand_size = 64 * 1024;

struct body_sink {
    std::string body;
    bool too_long = false;
};

size_t append_body(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<body_sink*>(user);
    const size_t length = size * count;
    if (sink->body.size() + length > max_brand_size) {
        sink->too_long = true;
        return 0;
    }
    sink->body.append(data, length);
    return length;
}

bool valid_utf8(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        unsigned code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        if (text.size() - i - 1 < extra)
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

std::string look_up_brand(const std::string& url, long time_limit_ms)
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl)
        return default_brand;
    body_sink sink;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, time_limit_ms);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    if (curl_easy_perform(curl.get()) != CURLE_OK || sink.too_long)
        return default_brand;
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200 || !valid_utf8(sink.body))
        return default_brand;
    return sink.body;
}

bool already_installed()
{
    boost::system::error_code error;
    const auto status = boost::filesystem::symlink_status(vyro::kit::system_path(installed_product_path), error);
    return !error && boost::filesystem::exists(status);
}

bool find_legacy_version(std::string* version)
{
    for (const char* path : {legacy_product_first, legacy_product_second}) {
        const auto found = vyro::foundation::bundle::at_path(vyro::kit::system_path(path));
        if (!found)
            continue;
        const auto* value = found->object_for_info_dictionary_key(legacy_version_key);
        const std::string* text = value != nullptr ? value->as_string() : nullptr;
        *version = text != nullptr ? *text : std::string();
        return true;
    }
    return false;
}

bool legacy_software_installed()
{
    std::string version;
    if (!find_legacy_version(&version))
        return false;
    return legacy_version_blocks(version);
}

std::vector<std::string> state_files_to_delete()
{
    return {"/Users/Shared/QUARVO/installation.json", "/Users/Shared/QUARVO/current.json",
            "/Users/Shared/QUARVO/next.json"};
}

std::vector<std::string> product_process_names()
{
    return {"quarvo", "quarvo_agent", "quarvo_updater", "vyro_analytics_client"};
}

void clean_up_before_install(const std::function<void(int)>& on_killed)
{
    // The storage folder is writable by every user: it is opened the way the
    // kit opens such folders, and the files are removed below it without
    // following links.
    for (const auto& file : state_files_to_delete()) {
        const auto path = vyro::kit::system_path(file);
        std::error_code ec;
        const auto folder = vyro::kit::directory::open(path.parent_path().string(), ec);
        if (!ec)
            folder.remove(path.filename().string(), ec);
    }
    const auto names = product_process_names();
    for (const auto& app : vyro::appkit::running_applications()) {
        if (std::find(names.begin(), names.end(), app.executable_name()) == names.end())
            continue;
        if (vyro::appkit::force_terminate(app.pid) && on_killed)
            on_killed(app.pid);
    }
}

}  // namespace vyro::osx
