#pragma once
// A depot whose capsule passed its checks in the depot chain (depot_chain.hpp):
// its tree waits in a staging folder inside the private download folder
// until it is published, by one rename, as "depots/<build>/<depot>" below the
// shared storage folder. Until then no one else sees any of it.
//
// The verified capsule, when the chain wrote one, lies in the download
// folder as "<mac>"; the owner hands it to the content cache (by rename) or
// keeps it there for a restart, and removes it when it is not wanted.
//
// Not thread-safe; owned through a shared pointer by whoever holds the depot
// between its chain and its publication (the depot job, a signature job).
// A staged depot that is never published removes its staging folder when it
// is destroyed. The chain's claim on its key (depot_chain.hpp) is given back
// as soon as the tree has left the staging folder, published or discarded,
// whoever still holds this object: the depot may be fetched again at once
// (a rejected signature's refetch starts while the signature job that
// rejected it is still ending).

#include <memory>
#include <string>
#include <vector>

#include "vyro/kit/directory.hpp"
#include "vyro/protocol/updates.pb.h"

namespace vyro::pipeline {

class staged_depot {
public:
    using context_t = vyro::protocol::updates::Depot_DownloadContext;

    staged_depot(context_t context, vyro::kit::directory downloads, std::string staging, std::string capsule,
                 std::vector<std::string> files, std::string digest);
    ~staged_depot();
    staged_depot(const staged_depot&) = delete;
    staged_depot& operator=(const staged_depot&) = delete;

    // Moves the tree into place: every file's data and every folder of the
    // staged tree are made durable first (kit::sync_file_system), "depots" and the build's folder are opened
    // (made when missing) by the storage layout (vyro/paths/storage_folders.hpp), a folder already at the depot's
    // name (an earlier unpacking of the same depot) is moved into the
    // download folder and removed, and the staging folder is renamed over;
    // the folders it was renamed into are synced after.
    // Returns the depot folder's path. Raises std::runtime_error naming the
    // folder (and, for an untrusted one, its owner) when it cannot be done;
    // the staging folder then stays for a later attempt or the destructor.
    std::string publish();
    bool published() const { return m_published; }

    // Removes the staging folder, and the capsule when `with_capsule`, and
    // gives the key's claim back; failures are logged as errors (a new chain
    // of the key removes what is left under its names before it starts).
    // Only the first call acts: the names may be another chain's after it.
    void discard(bool with_capsule);

    const context_t& context() const { return m_context; }
    const vyro::kit::directory& downloads() const { return m_downloads; }
    // "<mac>" in the download folder, or empty when the chain read a
    // capsule that lies elsewhere (a cache entry).
    const std::string& capsule() const { return m_capsule; }
    // Names the verified capsule when it was kept by someone other than the
    // chain (the transfer's own file, an earlier run's capsule).
    void set_capsule(std::string name) { m_capsule = std::move(name); }
    const std::vector<std::string>& files() const { return m_files; }
    // Keeps the chain's claim on the staging folder's name while the tree
    // waits there (given back once it is published or discarded, or when
    // this goes).
    void hold(std::shared_ptr<void> claim) { m_claim = std::move(claim); }
    // The capsule's SHA-256, 32 bytes.
    const std::string& digest() const { return m_digest; }

private:
    context_t m_context;
    vyro::kit::directory m_downloads;
    std::string m_staging;
    std::string m_capsule;
    std::vector<std::string> m_files;
    std::string m_digest;
    bool m_published = false;
    bool m_discarded = false;
    std::shared_ptr<void> m_claim;
};

}  // namespace vyro::pipeline
