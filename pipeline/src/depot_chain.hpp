#pragma once
// The chain that turns a depot's bytes, as they arrive, into its verified
// capsule and its unpacked tree, in one pass: decryption (AES-128-GCM, the
// tag after the ciphertext), then xz decompression or VCDIFF patching
// against the installed build's capsule, then, side by side on the capsule,
// its SHA-256, its copy in the download folder (when asked for) and its
// unpacking into a private staging folder. Each step
// runs on a thread of its own and the steps pass the bytes in pieces of
// piece_size through bounded pools, so memory stays bounded and nothing is
// read back.
//
// A chain is a unit of its own: it knows the depot's context, its input
// form, the download folder and (for a delta) the descriptor of the old
// capsule, and never calls the pipeline. Its owner feeds it (push(), or
// feed() from a descriptor: a cached or earlier capsule, a partial transfer
// of an earlier run) on one thread and ends it with finish(), which returns
// the one result. The result of a chain whose capsule matched its `mac`
// (and whose GCM tag, when encrypted, verified) holds the staged depot
// (staged_depot.hpp): the tree in the staging folder and, when the chain
// wrote one, the capsule renamed to "<mac>" in the download folder. Nothing
// reaches "depots" before the staged depot is published.
//
// Files in the download folder, named by the chain's key: "<key>.capsule"
// (the capsule being written) and "<key>.staging" (the tree being
// unpacked). A chain that fails, is cancelled or is destroyed unfinished
// removes both; a removal that fails is logged as an error. A transfer's own
// file ("<key>.part", its owner's) is written by the chain too when given:
// the bytes as they arrive, in order, so that it always holds a prefix of
// the transfer, which the chain never removes. A key is one chain's at a
// time within the process, from start() until its staged tree is published
// or gone: a second chain of that key refuses to start, naming the depot
// that holds it, and leaves that one's files alone.
//
// Threads: push(), feed() and finish() on the owner's thread; cancel(),
// failed() and the figures from any thread. Every thread of the chain has
// ended when finish() or the destructor returns.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chunk_stream.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/unique_fd.hpp"
#include "vyro/protocol/updates.pb.h"

namespace vyro::pipeline {

class staged_depot;

// How a depot's file is sent: the capsule itself, its xz form, or a VCDIFF
// delta against the installed build's capsule.
enum class transfer_form { plain, xz, delta };

class depot_chain {
public:
    using context_t = vyro::protocol::updates::Depot_DownloadContext;

    // Pieces of the pools (and of the writes into the download folder).
    static constexpr std::size_t piece_size = 256u << 10;
    static constexpr std::size_t pieces_per_pool = 16;

    struct settings {
        context_t context;  // build_id, depot_name, cipher_suite, key, iv, mac, size
        transfer_form form = transfer_form::plain;
        // The old capsule a delta is patched against.
        vyro::kit::unique_fd delta_source;
        // The private download folder, and the name the chain's files take
        // in it.
        vyro::kit::directory downloads;
        std::string key;
        // Whether the capsule is written to the download folder ("<key>.capsule",
        // "<mac>" once verified). A chain whose input is the capsule writes
        // it only when asked: for a capsule that lies outside the download
        // folder and is to be cached.
        bool write_capsule = false;
        // The input is the capsule itself (a cache entry, a capsule kept by
        // an earlier run): never decrypted, whatever the cipher suite.
        bool capsule_input = false;
        // The transfer's own file, kept for a resume: every byte pushed after
        // the first `transfer_held` (which it holds already, from an earlier
        // attempt, and which are fed again) is written there at its offset on
        // a thread of its own, beside the steps, so that the thread that
        // receives the bytes only hands them on. None when not open.
        vyro::kit::unique_fd transfer_file;
        std::uint64_t transfer_held = 0;
    };

    struct result {
        bool ok = false;
        std::string error;  // what failed, when not ok
        // The capsule itself is bad (it does not match its mac, cannot be
        // unpacked, or is larger than announced), as opposed to the
        // system's failures.
        bool damaged = false;
        std::shared_ptr<staged_depot> staged;
    };

    explicit depot_chain(settings s);
    ~depot_chain();
    depot_chain(const depot_chain&) = delete;
    depot_chain& operator=(const depot_chain&) = delete;

    // Makes the staging folder (and the capsule file) and starts the steps;
    // raises std::runtime_error when they cannot be made or another chain
    // (or staged tree) of the process holds the key.
    void start();
    // An empty piece from the input pool (waits while the chain is behind),
    // and the next filled piece. Both raise chain_cancelled once the chain
    // failed or was cancelled.
    chunk_ptr acquire();
    void push(chunk_ptr piece);
    // Reads `fd` from where it stands to its end into the chain; false
    // (logged) when it could not be read, true also when the chain failed
    // meanwhile (finish() says so).
    bool feed(int fd, std::string* error = nullptr);
    // Waits until every byte pushed so far is in the transfer file (at once
    // when there is none); false once the chain failed (failure() says why).
    bool sync_transfer_file();
    // The input is complete: waits for the steps and judges the capsule.
    result finish();
    // Stops the steps; from any thread. finish() then reports the failure.
    void cancel(const std::string& why = "cancelled");

    bool failed() const;
    std::string failure() const;
    // Bytes of capsule produced so far, and taken by the unpacking so far
    // (the step that ends last).
    std::uint64_t capsule_bytes() const;
    std::uint64_t unpacked_bytes() const;
    // Bytes of input taken so far.
    std::uint64_t input_bytes() const;

    // Whether a depot's cipher suite makes its file AES-128-GCM ciphertext.
    static bool is_encrypted(const context_t& context);
    // The largest file a depot may be sent as in a form: its `size` for the
    // plain capsule; for the xz and delta forms size + size / 64 + 64 KiB
    // (what xz adds to data it cannot compress, and a delta's instructions
    // for a capsule it shares nothing with, stay well below); 16 bytes more
    // for the tag of an encrypted file. 0 when `size` is 0 (none announced).
    static std::int64_t transfer_bound(const context_t& context, transfer_form form);

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};

}  // namespace vyro::pipeline
