#pragma once
// Signed addresses as content-delivery networks check them: below a
// protected folder a request is served only when its query names a live
// grant ("sig" and "exp") whose policy covers the request's path, a folder
// or one exact path. Grants are given and revoked by the service's owner
// while connection threads check requests: every call may come from any
// thread.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vyro/tools/update_service.hpp"

namespace vyro::tools::detail {

class signature_table {
public:
    void require(const std::string& below);
    // The query text of a new grant: "sig=<32 hex>&exp=<n>".
    std::string grant(const std::string& path, signature_scope scope);
    void revoke_all();
    // Whether a request of decoded `path` and decoded `query` may be served.
    bool admits(const std::string& path, const std::map<std::string, std::string>& query) const;

private:
    struct grant_record {
        std::string path;
        signature_scope scope;
        std::string expiry;
    };

    mutable std::mutex m_mutex;
    std::vector<std::string> m_protected;
    std::map<std::string, grant_record> m_grants;  // by signature
    unsigned long long m_expiry = 1700000000;
};

}  // namespace vyro::tools::detail
