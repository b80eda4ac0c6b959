#pragma once
// The content server's registry: in-memory content and local files, each
// under a URL path, and the answer to one request from them.
//
// Every operation may be called from any thread; each takes the registry's
// mutex only for its look-up or change, so registration never waits for a
// file being sent. A path may be registered both in memory and as a local
// file: the in-memory entry wins. Registrations are never withdrawn.
//
// Local files are opened when a request asks for them, through the kit's
// safe file operations (vyro/kit/directory.hpp):
// - add_local_content: the path is opened as directory::open walks a path,
//   so a link is followed only in a folder no one but root and this user can
//   write;
// - add_local_content_below: the file is reached below its folder without
//   following any link, and the relative name may not be empty, absolute or
//   hold a "." or ".." component (std::invalid_argument otherwise).
// A file that does not exist (ENOENT, ENOTDIR) is answered 404; one that
// exists but cannot be opened or is not a regular file (a link refused, a
// folder, no permission) is answered 500 and logged under "api". The reply
// to a file carries the open descriptor and the size it had when opened;
// the connection streams it from there.

#include <map>
#include <mutex>
#include <string>

#include "vyro/api/http_reply.hpp"
#include "vyro/api/http_request.hpp"

namespace vyro::api {

// One in-memory resource.
struct webserver_content {
    std::string content;
    std::string mime_type;
    bool no_cache = false;  // adds "Cache-Control: no-cache" to the reply
};

// The extension of content paths for a MIME type: "image/jpg" jpg,
// "image/png" png, "image/gif" gif, "text/json" json, "text/html" html,
// "video/mp4" mp4, "image/bmp" bmp, anything else "bin" (exact match).
std::string extension_from_mime_type(const std::string& mime_type);

class http_request_handler {
public:
    http_request_handler() = default;
    http_request_handler(const http_request_handler&) = delete;
    http_request_handler& operator=(const http_request_handler&) = delete;

    // "/" + SHA-256 of `content` (lower-case hex) + "." + the MIME type's
    // extension. Registers the content there unless the path is taken, in
    // which case the earlier entry stays as it was. Returns the path.
    std::string add_content(const std::string& content, const std::string& mime_type);
    // "/" + `name`, replacing any in-memory entry there. Returns the path.
    std::string add_content_at(const std::string& name, const std::string& content, const std::string& mime_type,
                               bool no_cache);
    // "/" + `name` served from `local_file_path`, replacing an earlier file
    // there. The file is not looked at now. Returns the path.
    std::string add_local_content(const std::string& name, const std::string& local_file_path);
    // "/" + `name` served from `relative` below `folder` (see above).
    std::string add_local_content_below(const std::string& name, const std::string& folder,
                                        const std::string& relative);

    // Whether `path` (exactly, no query stripping) is registered; false for "".
    bool content_exists(const std::string& path) const;

    // The reply to `request`: its target up to the first "?" is the key, used
    // as sent. 200 with the content, "Content-Length", "Content-Type",
    // "Access-Control-Allow-Origin: *" (and "Cache-Control: no-cache" for
    // in-memory content registered so); 404 for an unknown key or a missing
    // file; 500 for a file that cannot be read. Method and version are not
    // looked at.
    http_reply handle_request(const http_request& request) const;

private:
    struct local_file {
        std::string folder;  // empty: `path` is opened as a whole path
        std::string path;
    };

    mutable std::mutex m_mutex;
    std::map<std::string, webserver_content> m_content;
    std::map<std::string, local_file> m_local_content;
};

}  // namespace vyro::api
