/*
 * Maps request paths to content kept in memory or to files on disk, and builds the reply for a
 * request from them. The add functions store an entry under "/" and a name and return that path;
 * handle_request looks the path up in memory first, then among the files. One mutex guards both
 * maps. Memory content is copied into the reply under it, while files are opened after it is
 * released, so a slow disk does not hold up other requests.
 */
#include "vyro/api/http_request_handler.hpp"

#include <sys/stat.h>

#include <boost/filesystem/path.hpp>

#include <cerrno>
#include <stdexcept>

#include "vyro/kit/directory.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/util/crypto.hpp"
#include "vyro/util/mime_types.hpp"

namespace vyro::api {

namespace {

const std::string s_allow_origin = "Access-Control-Allow-Origin";

// A relative name that stays below its folder: not empty, not absolute, no
// empty, "." or ".." component.
bool stays_below(const std::string& relative)
{
    if (relative.empty() || relative.front() == '/')
        return false;
    std::size_t start = 0;
    // The bound includes the size itself so that a trailing slash is caught: "a/" gives "a", then
    // an empty component at start 2, and is refused. For "a/b" the start goes 0, 2, 4 and the loop
    // ends.
    while (start <= relative.size()) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        const std::string component = relative.substr(start, end - start);
        if (component.empty() || component == "." || component == "..")
            return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

// The match is exact: "image/jpeg" is not in the table and gives "bin". The extension only shapes
// the path; the reply's Content-Type is the type given with the content.
std::string extension_from_mime_type(const std::string& mime_type)
{
    static const std::map<std::string, std::string> extensions = {
        {"image/jpg", "jpg"},  {"image/png", "png"}, {"image/gif", "gif"}, {"text/json", "json"},
        {"text/html", "html"}, {"video/mp4", "mp4"}, {"image/bmp", "bmp"},
    };
    const auto found = extensions.find(mime_type);
    return found == extensions.end() ? "bin" : found->second;
}

// The path comes from the content's hash, so adding the same bytes with the same type again gives
// the same path, and emplace leaves the entry already there.
std::string http_request_handler::add_content(const std::string& content, const std::string& mime_type)
{
    const std::string path = "/" + vyro::util::crypto::sha256(content) + "." + extension_from_mime_type(mime_type);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_content.emplace(path, webserver_content{content, mime_type, false});
    return path;
}

// Unlike add_content, replaces what the path held. It also hides a local file of the same path,
// since memory is looked up first.
std::string http_request_handler::add_content_at(const std::string& name, const std::string& content,
                                                 const std::string& mime_type, bool no_cache)
{
    const std::string path = "/" + name;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_content[path] = webserver_content{content, mime_type, no_cache};
    return path;
}

// The empty folder marks a file to be opened by its plain path. Nothing is checked here: a missing
// file shows up as a 404 when it is requested.
std::string http_request_handler::add_local_content(const std::string& name, const std::string& local_file_path)
{
    const std::string path = "/" + name;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_local_content[path] = local_file{std::string(), local_file_path};
    return path;
}

// The folder must not be empty, as handle_request would then take the entry for a plain path. It
// is kept apart from the relative name so that the file can be opened below it.
std::string http_request_handler::add_local_content_below(const std::string& name, const std::string& folder,
                                                          const std::string& relative)
{
    if (!stays_below(relative))
        throw std::invalid_argument("local content '" + relative + "' leaves its folder '" + folder + "'");
    const std::string path = "/" + name;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_local_content[path] = local_file{folder, relative};
    return path;
}

// `path` is compared as the add functions return it: with its leading "/" and without a query.
bool http_request_handler::content_exists(const std::string& path) const
{
    if (path.empty())
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_content.count(path) != 0 || m_local_content.count(path) != 0;
}

http_reply http_request_handler::handle_request(const http_request& request) const
{
    // "/a.jpg?x=1" is looked up as "/a.jpg"; with no "?", find gives npos and substr keeps the
    // whole.
    const std::string key = request.uri.substr(0, request.uri.find('?'));
    local_file file;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto memory = m_content.find(key);
        if (memory != m_content.end()) {
            http_reply reply;
            reply.set_status(http_reply::ok);
            reply.set_content(memory->second.content);
            reply.add_header(s_content_length, std::to_string(memory->second.content.size()));
            reply.add_header(s_content_type, memory->second.mime_type);
            reply.add_header(s_allow_origin, "*");
            if (memory->second.no_cache)
                reply.add_header(s_cache_control, s_no_cache);
            return reply;
        }
        const auto local = m_local_content.find(key);
        if (local == m_local_content.end())
            return http_reply::stock_reply(http_reply::not_found);
        // Copied, since another thread may replace the entry once the lock is released.
        file = local->second;
    }

    // The file is opened and sized outside the lock; the connection reads it.
    std::error_code ec;
    vyro::kit::unique_fd fd;
    std::string shown = file.path;
    if (file.folder.empty()) {
        fd = vyro::kit::open_file_for_read(file.path, ec);
    } else {
        shown = (boost::filesystem::path(file.folder) / file.path).string();
        const auto folder = vyro::kit::directory::open(file.folder, ec);
        if (!ec)
            fd = folder.open_for_read(file.path, ec);
    }
    // Sized through the open descriptor rather than by path, so the size belongs to the very file
    // that is sent, even if the path is replaced meanwhile.
    struct stat info {};
    if (!ec && ::fstat(fd.get(), &info) != 0)
        ec = std::error_code(errno, std::generic_category());
    if (ec) {
        // A file or folder that is gone is an ordinary 404, not logged; other failures, such as a
        // denied permission, are logged and answered with a 500.
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
            return http_reply::stock_reply(http_reply::not_found);
        VYRO_LOG_ERROR("api", "Cannot serve '%s' for '%s': %s\n", shown.c_str(), key.c_str(), ec.message().c_str());
        return http_reply::stock_reply(http_reply::internal_server_error);
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    http_reply reply;
    reply.set_status(http_reply::ok);
    reply.add_header(s_content_length, std::to_string(size));
    reply.add_header(s_content_type, vyro::util::guess_mime_type(shown));
    reply.add_header(s_allow_origin, "*");
    // The reply takes over the descriptor. The size is the one promised in Content-Length, and the
    // connection reads exactly that much or cuts the answer.
    reply.set_file_body(std::move(fd), size);
    return reply;
}

}  // namespace vyro::api
