// The depot chain as a unit: every form (plain, xz, delta, each plain or
// encrypted) fed in pieces of every kind of size reaches the same verified
// capsule and tree, and every way the bytes can be wrong (a digest that
// differs, a bad tag, a truncated stream, a capsule larger than announced, a
// capsule that cannot be unpacked) fails with its reason and leaves nothing
// in the download folder; a second chain of a key in use refuses to start
// and leaves the first one's files alone, and the key is free again once the
// first one's tree is published or discarded. The capsule unpacker alone is fed every split of a
// small capsule from one byte on.

#include "depot_chain.hpp"
#include "test_capsules.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>

#include <boost/filesystem.hpp>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "capsule_unpacker.hpp"
#include "staged_depot.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/pipeline/kelvra_capsule.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"
#include "vyro/tools/publisher/delta_encoder.hpp"
#include "vyro/tools/publisher/gcm_encryptor.hpp"
#include "vyro/tools/publisher/xz_compressor.hpp"

namespace vyro::pipeline {
namespace {

namespace fs = boost::filesystem;
using vyro::testing::read_file;
using vyro::testing::write_file;

// 32 hex digits are the 16 bytes of an AES-128 key.
const std::string key_hex = "000102030405060708090a0b0c0d0e0f";
// 24 hex digits are 12 bytes, the usual length of a GCM initialisation vector.
const std::string iv_hex = "a0a1a2a3a4a5a6a7a8a9aaab";

using vyro::pipeline::test_capsules::entry;
using vyro::pipeline::test_capsules::le32;
using vyro::pipeline::test_capsules::make_capsule;

// Hashes in one call and writes each byte as two lower-case digits, high half first: 0xa5 gives
// "a" (10) and then "5".
std::string sha256_hex(const std::string& data)
{
    // Sized for the largest digest OpenSSL offers; length is set to the 32 bytes SHA-256 fills,
    // which become 64 digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

// Maps each regular file's relative path to its content. Links and empty folders do not appear, so
// tests check links separately.
std::map<std::string, std::string> file_tree(const fs::path& folder)
{
    std::map<std::string, std::string> out;
    // symlink_status in the loop does not follow links; with status, data/alias would be listed as
    // a second copy of data/large.
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it)
        if (fs::is_regular_file(it->symlink_status()))
            out[fs::relative(it->path(), folder).generic_string()] = read_file(it->path());
    return out;
}

// Fixture for one capsule with five entries. settings() describes the depot to a chain, sent()
// makes the bytes a server would deliver for the same form, and run() feeds these to the chain;
// the form and encryption given to the first two have to agree.
class depot_chain_test : public vyro::testing::scratch_root_test {
protected:
    void SetUp() override
    {
        m_downloads = m_root / "downloads";
        fs::create_directories(m_downloads);
        ::chmod(m_downloads.c_str(), 0700);
        // Fields are name, mode, content and link target. The set covers an executable, a file
        // larger than the biggest piece fed (700000 against 262144 bytes), a link relative to its
        // own folder, and an empty file.
        m_entries = {{"manifest.json", 0644, "{}", ""},
                     {"bin/tool", 0755, "#!/bin/sh\n", ""},
                     {"data/large", 0644, vyro::testing::random_bytes(700000, 3), ""},
                     {"data/alias", 0777, "", "large"},
                     {"empty", 0644, "", ""}};
        m_capsule = make_capsule(m_entries);
        // The expected tree leaves the link out, as file_tree() does.
        for (const auto& e : m_entries)
            if (e.link.empty())
                m_tree[e.name] = e.content;
        // The encoders used by sent() take paths, so the capsule is needed on disk too.
        write_file(m_root / "capsule", m_capsule);
    }

    // Builds fresh settings for each chain, since the chain takes them by move along with the
    // descriptors they own.
    depot_chain::settings settings(transfer_form form, bool encrypted, const std::string& capsule)
    {
        depot_chain::settings s;
        s.context.set_build_id("5");
        s.context.set_depot_name("app");
        // Digest and size describe the plain capsule in every form, because they are checked
        // against what comes out of decryption and decoding, not against the bytes transferred.
        s.context.set_mac(sha256_hex(capsule));
        s.context.set_size(capsule.size());
        // Without a cipher suite the chain takes the bytes as unencrypted, so key and vector are
        // left unset as well.
        if (encrypted) {
            s.context.set_cipher_suite("id-aes128-GCM");
            s.context.set_key(key_hex);
            s.context.set_iv(iv_hex);
        }
        s.form = form;
        std::error_code ec;
        s.downloads = vyro::kit::directory::open(m_downloads.string(), ec);
        // File names in the download folder derive from this key: "k.staging" for the tree and
        // "k.capsule" while the capsule is being written.
        s.key = "k";
        // A plain unencrypted transfer already is the capsule, so only the other forms ask the
        // chain to write one.
        s.write_capsule = form != transfer_form::plain || encrypted;
        return s;
    }

    // The form of m_capsule the server would send.
    std::string sent(transfer_form form, bool encrypted)
    {
        fs::path file = m_root / "capsule";
        if (form == transfer_form::xz) {
            // A test may call sent() several times, so the output of an earlier call is removed
            // first.
            fs::remove(m_root / "capsule.xz");
            vyro::tools::publisher::compress_xz(file, m_root / "capsule.xz", 1);
            file = m_root / "capsule.xz";
        } else if (form == transfer_form::delta) {
            // The old capsule differs by one bit in the middle and lacks the last 1000 bytes, so
            // the delta has to both correct and extend it. "old" stays on disk, as the chain needs
            // the same file for its delta source.
            std::string old = m_capsule;
            old[old.size() / 2] ^= 1;
            write_file(m_root / "old", old.substr(0, old.size() - 1000));
            fs::remove(m_root / "capsule.delta");
            vyro::tools::publisher::encode_capsule_delta(vyro::tools::publisher::find_xdelta3(), m_root / "old",
                                                         m_root / "capsule", m_root / "capsule.delta");
            file = m_root / "capsule.delta";
        }
        // Encryption is the outermost layer, applied to the compressed or delta file; the receiver
        // has to decrypt before it decodes.
        if (encrypted) {
            fs::remove(m_root / "sealed");
            vyro::tools::publisher::encrypt_depot_file(file, m_root / "sealed", unhex(key_hex), unhex(iv_hex));
            file = m_root / "sealed";
        }
        return read_file(file);
    }

    // Turns two digits at a time into one byte, "0a" into 10; a single digit left at the end is
    // ignored.
    static std::string unhex(const std::string& hex)
    {
        std::string out;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return out;
    }

    // Feeds `bytes` in pieces of `piece` bytes and finishes.
    static depot_chain::result run(depot_chain& chain, const std::string& bytes, std::size_t piece)
    {
        // Outside the try block on purpose: when the key is in use start() throws, and the caller
        // has to see that.
        chain.start();
        // A chain that fails midway ends the feeding with chain_cancelled. Swallowing it here
        // leads on to finish(), which returns the reason.
        try {
            for (std::size_t at = 0; at < bytes.size();) {
                chunk_ptr p = chain.acquire();
                // The smallest of the wanted piece, the bytes left and the room in the chunk, so a
                // large piece is split instead of overrunning the buffer.
                p->size = std::min({piece, bytes.size() - at, p->capacity});
                std::memcpy(p->data, bytes.data() + at, p->size);
                // Advanced before the push, because the chunk is moved away and its size can no
                // longer be read.
                at += p->size;
                chain.push(std::move(p));
            }
        } catch (const chain_cancelled&) {
        }
        return chain.finish();
    }

    // Names at the top level only; enough to show a leftover staging folder, capsule or transfer
    // file.
    std::set<std::string> downloads_listing() const
    {
        std::set<std::string> out;
        for (fs::directory_iterator it(m_downloads), end; it != end; ++it)
            out.insert(it->path().filename().string());
        return out;
    }

    fs::path m_downloads;
    std::vector<entry> m_entries;
    std::string m_capsule;
    std::map<std::string, std::string> m_tree;
};

TEST_F(depot_chain_test, every_form_in_any_pieces_gives_the_capsule_and_its_tree)
{
    // Two of the six forms are deltas, and sent() cannot make them without the external encoder.
    if (vyro::tools::publisher::find_xdelta3().empty())
        GTEST_SKIP() << "xdelta3 is needed to make a delta";
    struct form_case {
        const char* name;
        transfer_form form;
        bool encrypted;
    };
    const form_case forms[] = {{"plain", transfer_form::plain, false}, {"plain sealed", transfer_form::plain, true},
                               {"xz", transfer_form::xz, false},       {"xz sealed", transfer_form::xz, true},
                               {"delta", transfer_form::delta, false}, {"delta sealed", transfer_form::delta, true}};
    for (const auto& f : forms) {
        // Made once per form; for a delta this also writes the "old" file opened below.
        const std::string bytes = sent(f.form, f.encrypted);
        // Sizes from 262144 bytes down to 7, which is less than a 16-byte tag and so spreads it
        // over several pieces. 65537 is one more than a power of two, so its boundaries drift
        // against aligned buffers.
        for (const std::size_t piece : {std::size_t(1) << 18, std::size_t(7), std::size_t(4096), std::size_t(65537)}) {
            if (piece == 7 && bytes.size() > 100000 && f.form == transfer_form::plain && !f.encrypted)
                continue;  // one plain run in 7-byte pieces is plenty below
            SCOPED_TRACE(std::string(f.name) + " in pieces of " + std::to_string(piece));
            auto s = settings(f.form, f.encrypted, m_capsule);
            // Opened anew for each run, as the previous descriptor went away with the previous
            // chain.
            if (f.form == transfer_form::delta)
                s.delta_source = vyro::kit::unique_fd(::open((m_root / "old").c_str(), O_RDONLY | O_CLOEXEC));
            depot_chain chain(std::move(s));
            const auto result = run(chain, bytes, piece);
            // Must stop the test on failure, since result.staged is used from here on and is empty
            // for a failed chain.
            ASSERT_TRUE(result.ok) << result.error;
            EXPECT_EQ(sha256_hex(m_capsule), [&] {
                static const char digits[] = "0123456789abcdef";
                std::string hex;
                for (unsigned char c : result.staged->digest()) {
                    hex += digits[c >> 4];
                    hex += digits[c & 15];
                }
                return hex;
            }());
            // Names come in the order of the capsule, with the link and the empty file among them.
            EXPECT_EQ((std::vector<std::string>{"manifest.json", "bin/tool", "data/large", "data/alias", "empty"}),
                      result.staged->files());
            EXPECT_EQ(m_tree, file_tree(m_downloads / "k.staging"));
            // The link keeps its text as stored, relative to data/, and is not resolved to a path
            // in the staging folder.
            EXPECT_EQ("large", fs::read_symlink(m_downloads / "k.staging" / "data/alias").string());
            // The capsule the chain kept is the capsule, under its mac.
            if (f.form != transfer_form::plain || f.encrypted) {
                // The name is relative to the download folder.
                EXPECT_EQ(sha256_hex(m_capsule), result.staged->capsule());
                // Compared inside EXPECT_TRUE, so that a mismatch does not print 700 kB of random
                // bytes.
                EXPECT_TRUE(read_file(m_downloads / result.staged->capsule()) == m_capsule);
            } else {
                EXPECT_EQ("", result.staged->capsule());
            }
            // Published by one rename into the storage folder's depots.
            const std::string folder = result.staged->publish();
            EXPECT_EQ(m_tree, file_tree(folder));
            EXPECT_FALSE(fs::exists(m_downloads / "k.staging"));
            // Publishing moves only the tree; the kept capsule stays in the download folder and is
            // removed by hand. For the plain form there is none, and remove then does nothing.
            fs::remove_all(folder);
            fs::remove(m_downloads / sha256_hex(m_capsule));
            EXPECT_TRUE(downloads_listing().empty()) << ::testing::PrintToString(downloads_listing());
        }
    }
}

TEST_F(depot_chain_test, bytes_that_are_not_the_depot_fail_with_their_reason_and_leave_nothing)
{
    std::string bigger = m_capsule;
    // One way to go wrong per case. bytes is a function, so that an expensive form is only built
    // when its case runs; adjust changes what is announced where the bytes themselves are in
    // order.
    struct failure_case {
        const char* name;
        transfer_form form;
        bool encrypted;
        std::function<std::string()> bytes;
        std::function<void(depot_chain::settings&)> adjust;
        std::string reason;  // the start of the error
        // True in the cases where the capsule itself is wrong: its digest, its size or its
        // structure. False where decryption or decompression already fails.
        bool damaged;
    };
    // In the bomb case 1000 bytes are announced for a capsule of over 700000, so the decompressor
    // stops before the capsule's own size check. In the last case the 20 bytes cut are the size
    // fields of "empty" and "data/alias" (4 each) and 12 bytes of "data/large", so the reader runs
    // out within a file's content and not in a size field.
    const std::vector<failure_case> cases = {
        {"another capsule",
         transfer_form::plain,
         false,
         [&] {
             // Well formed, so it unpacks and only the digest can tell it is not the announced
             // capsule.
             return make_capsule({{"x", 0644, "other", ""}});
         },
         {},
         "SHA of the depot doesn't match mac",
         true},
        {"a capsule beyond its size", transfer_form::plain, false, [&] { return m_capsule; },
         [&](depot_chain::settings& s) { s.context.set_size(m_capsule.size() - 1); },
         "Capsule of depot 'app' exceeds its announced size of", true},
        {"an xz bomb", transfer_form::xz, false, [&] { return sent(transfer_form::xz, false); },
         [&](depot_chain::settings& s) { s.context.set_size(1000); },
         "LZMA Decompressor: Output exceeds the announced size of 1000 bytes!", false},
        {"a truncated xz stream",
         transfer_form::xz,
         false,
         [&] {
             const std::string xz = sent(transfer_form::xz, false);
             // An xz stream ends in a 12-byte footer; without its last 10 bytes the data is there
             // but the stream has no proper end.
             return xz.substr(0, xz.size() - 10);
         },
         {},
         "LZMA Decompressor: File data is truncated/incomplete!",
         false},
        {"not xz at all",
         transfer_form::xz,
         false,
         [&] { return m_capsule; },
         {},
         "LZMA Decompressor: File format not recognized",
         false},
        {"a wrong tag",
         transfer_form::plain,
         true,
         [&] {
             std::string sealed = sent(transfer_form::plain, true);
             // The tag is at the end, so this flips a bit of the tag and leaves the encrypted
             // content intact.
             sealed.back() ^= 1;
             return sealed;
         },
         {},
         "Failed to verify decrypted data!",
         false},
        {"shorter than a tag",
         transfer_form::plain,
         true,
         [&] { return std::string(10, 'x'); },
         {},
         "Encrypted depot of 10 bytes is shorter than its 16-byte tag!",
         false},
        {"a hostile capsule", transfer_form::plain, false,
         [&] {
             return make_capsule({{"../escape", 0644, "x", ""}});
         },
         [&](depot_chain::settings& s) {
             // The digest is made to match the hostile capsule, so that the entry name is the only
             // thing left to refuse.
             s.context.set_mac(sha256_hex(make_capsule({{"../escape", 0644, "x", ""}})));
         },
         "Capsule entry name '../escape' leaves the depot folder!", true},
        {"a cut capsule",
         transfer_form::plain,
         false,
         [&] { return m_capsule.substr(0, m_capsule.size() - 20); },
         {},
         "Failed to read_at_least() from capsule!",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = settings(c.form, c.encrypted, m_capsule);
        // An empty std::function throws when called, and most cases leave adjust empty.
        if (c.adjust)
            c.adjust(s);
        depot_chain chain(std::move(s));
        const auto result = run(chain, c.bytes(), 65536);
        EXPECT_FALSE(result.ok);
        // rfind from position 0 finds the text only at the very start, so 0 means "begins with";
        // otherwise it returns npos.
        EXPECT_EQ(0u, result.error.rfind(c.reason, 0)) << result.error;
        EXPECT_EQ(c.damaged, result.damaged) << result.error;
        EXPECT_FALSE(result.staged);
        // Checked while the chain still exists, so finish() has to clean up without help from the
        // destructor.
        EXPECT_TRUE(downloads_listing().empty()) << ::testing::PrintToString(downloads_listing());
    }
}

TEST_F(depot_chain_test, a_chain_cancelled_or_dropped_midway_ends_its_threads_and_leaves_nothing)
{
    {
        depot_chain chain(settings(transfer_form::xz, false, m_capsule));
        chain.start();
        chunk_ptr p = chain.acquire();
        const std::string xz = sent(transfer_form::xz, false);
        // A small part of the stream, so that the steps are waiting for more when the cancel
        // comes.
        p->size = 1000;
        std::memcpy(p->data, xz.data(), p->size);
        chain.push(std::move(p));
        // The text given here is what finish() later returns as the error.
        chain.cancel("the pipeline is going away");
        EXPECT_TRUE(chain.failed());
        // A feeder learns of the cancel through this exception, which is how run() gets out of its
        // loop.
        EXPECT_THROW(chain.acquire(), chain_cancelled);
        const auto result = chain.finish();
        EXPECT_FALSE(result.ok);
        EXPECT_EQ("the pipeline is going away", result.error);
    }
    EXPECT_TRUE(downloads_listing().empty());
    {
        // Dropped without finish(): the destructor stops and cleans up.
        depot_chain chain(settings(transfer_form::plain, true, m_capsule));
        chain.start();
        chunk_ptr p = chain.acquire();
        p->size = 100;
        std::memset(p->data, 'x', p->size);
        chain.push(std::move(p));
        // Shows that the chain had made files, so the empty listing after the block is the work of
        // the destructor.
        EXPECT_FALSE(downloads_listing().empty());
    }
    EXPECT_TRUE(downloads_listing().empty());
}

// Two depots of one key (one capsule from one place): while the first's
// chain runs, and while its verified tree waits to be published, a second
// chain of the key refuses to start, naming the depot that holds it, and
// leaves the first's staging folder and capsule alone; once the first is
// published, the key is free again.
TEST_F(depot_chain_test, a_second_chain_of_a_key_leaves_the_first_ones_files_alone)
{
    const std::string xz = sent(transfer_form::xz, false);
    auto twin_settings = [&] {
        auto s = settings(transfer_form::xz, false, m_capsule);
        // Same key and same capsule under another depot name, so that the message shows who holds
        // the key and who was refused.
        s.context.set_depot_name("twin");
        return s;
    };
    auto expect_refused = [&](const char* when) {
        SCOPED_TRACE(when);
        // Constructing a second chain is allowed; only start() claims the key. The twin is
        // destroyed when this lambda returns, so the checks that follow also cover its destructor.
        depot_chain twin(twin_settings());
        try {
            twin.start();
            ADD_FAILURE() << "the second chain started";
        } catch (const std::runtime_error& e) {
            // The first text names the holder of the key, the second the chain that was turned
            // away.
            EXPECT_NE(std::string::npos, std::string(e.what()).find("is in use by depot 'app' of build '5'"))
                << e.what();
            EXPECT_NE(std::string::npos, std::string(e.what()).find("chain of depot 'twin' of build '5'")) << e.what();
        }
    };
    depot_chain first(settings(transfer_form::xz, false, m_capsule));
    first.start();
    // Feeds the bytes from "from" up to but not including "to", so the transfer can be paused
    // halfway for the first refusal.
    auto push = [&](std::size_t from, std::size_t to) {
        while (from < to) {
            chunk_ptr p = first.acquire();
            p->size = std::min(to - from, p->capacity);
            std::memcpy(p->data, xz.data() + from, p->size);
            from += p->size;
            first.push(std::move(p));
        }
    };
    push(0, xz.size() / 2);
    expect_refused("while the first chain runs");
    // The tree and the unfinished capsule of the first chain must have outlived the refused twin.
    ASSERT_TRUE(fs::is_directory(m_downloads / "k.staging"));
    ASSERT_TRUE(fs::exists(m_downloads / "k.capsule"));
    push(xz.size() / 2, xz.size());
    auto result = first.finish();
    ASSERT_TRUE(result.ok) << result.error;
    // finish() does not free the key: the verified tree still occupies k.staging until it is
    // published or discarded.
    expect_refused("while the first one's tree waits to be published");
    EXPECT_EQ(m_tree, file_tree(m_downloads / "k.staging"));
    const std::string folder = result.staged->publish();
    EXPECT_EQ(m_tree, file_tree(folder));
    result.staged.reset();
    // The key is free once the first is published.
    depot_chain again(twin_settings());
    // The twin's full run now stages its own tree at the path the first one left.
    const auto second = run(again, xz, 1 << 18);
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(m_tree, file_tree(m_downloads / "k.staging"));
}

// A depot fetched again while its earlier staged tree is still held (a
// signature job that rejected it has not ended yet): once that tree is
// published or discarded, the key is free, the refetch's chain starts, and
// the earlier tree's last holder letting go removes none of the new chain's
// files.
TEST_F(depot_chain_test, a_staged_tree_gives_its_key_back_once_published_or_discarded)
{
    // One way for a staged tree to leave the staging folder; each has to free the key while the
    // staged object itself is still held.
    struct way_out {
        const char* name;
        std::function<void(staged_depot&)> leave;
    };
    const std::vector<way_out> ways = {
        {"published", [](staged_depot& staged) { staged.publish(); }},
        {"discarded with its capsule, as a rejected signature does",
         [](staged_depot& staged) { staged.discard(true); }},
        {"discarded, its capsule kept", [](staged_depot& staged) { staged.discard(false); }},
    };
    const std::string xz = sent(transfer_form::xz, false);
    const std::string mac = sha256_hex(m_capsule);
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        depot_chain first(settings(transfer_form::xz, false, m_capsule));
        auto earlier = run(first, xz, 1 << 18);
        ASSERT_TRUE(earlier.ok) << earlier.error;
        // earlier.staged stays alive after this, like a job that has not let go of it yet.
        way.leave(*earlier.staged);
        EXPECT_FALSE(fs::exists(m_downloads / "k.staging"));

        depot_chain refetch(settings(transfer_form::xz, false, m_capsule));
        depot_chain::result again;
        // run() lets the exception of start() through; a key still held would end up in the
        // handler.
        try {
            again = run(refetch, xz, 1 << 18);
        } catch (const std::runtime_error& e) {
            ADD_FAILURE() << e.what();
            // Without a second result there is nothing more to check for this case, so the next
            // one is tried.
            continue;
        }
        ASSERT_TRUE(again.ok) << again.error;
        // Both objects stand for the same paths. If the earlier one cleaned up by name when
        // destroyed, it would delete the new chain's tree and capsule, which the next two checks
        // would show.
        earlier.staged.reset();
        EXPECT_EQ(m_tree, file_tree(m_downloads / "k.staging"));
        EXPECT_EQ(m_capsule, read_file(m_downloads / mac));
        // Takes the capsule along with the tree, so that the next case starts with an empty
        // download folder.
        again.staged->discard(true);
        EXPECT_EQ(std::set<std::string>{}, downloads_listing());
    }
}

// The transfer's own file, written beside the steps: after every sync it
// holds exactly the bytes pushed so far, the ones it held before (fed again,
// as a resumed transfer is) written once; it stays whatever the outcome.
TEST_F(depot_chain_test, the_transfer_file_holds_every_byte_pushed_at_each_sync)
{
    struct transfer_case {
        const char* name;
        transfer_form form;
        bool encrypted;
        std::size_t held;  // bytes of an earlier attempt
    };
    // With pieces of 65537 bytes, 300000 held bytes end inside the fifth piece (four make 262148),
    // 1000 inside the first, and 65537 exactly on the first boundary.
    const transfer_case cases[] = {
        {"plain", transfer_form::plain, false, 0},
        {"plain, resumed", transfer_form::plain, false, 300000},
        {"xz, resumed within its first piece", transfer_form::xz, false, 1000},
        {"plain sealed, resumed", transfer_form::plain, true, 65537},
    };
    const fs::path part = m_downloads / "k.part";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = sent(c.form, c.encrypted);
        ASSERT_LT(c.held, bytes.size());
        // The start of the same bytes, as an interrupted transfer would have left it.
        write_file(part, bytes.substr(0, c.held));
        auto s = settings(c.form, c.encrypted, m_capsule);
        // Opened without truncation, because the held bytes have to stay.
        s.transfer_file = vyro::kit::unique_fd(::open(part.c_str(), O_RDWR | O_CLOEXEC));
        // Tells the chain how many of the pushed bytes are in the file already and must not be
        // written again.
        s.transfer_held = c.held;
        depot_chain chain(std::move(s));
        chain.start();
        // Feeding starts at 0 even for a resumed transfer, since the digest and the decoders need
        // the bytes from the beginning.
        for (std::size_t at = 0; at < bytes.size();) {
            chunk_ptr p = chain.acquire();
            p->size = std::min<std::size_t>(65537, bytes.size() - at);
            std::memcpy(p->data, bytes.data() + at, p->size);
            at += p->size;
            chain.push(std::move(p));
            // Must come before the file is read: pushed bytes are only sure to be in it after a
            // sync.
            ASSERT_TRUE(chain.sync_transfer_file()) << chain.failure();
            // With 300000 bytes held, the file keeps that length after the first piece (65537) and
            // first grows after the fifth, to 327685.
            ASSERT_TRUE(read_file(part) == bytes.substr(0, std::max(at, c.held))) << "after " << at << " bytes";
        }
        const auto result = chain.finish();
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_TRUE(read_file(part) == bytes);
        result.staged->discard(true);
        // The chain leaves the transfer file to its owner, here the test, which removes it before
        // the next case.
        fs::remove(part);
        EXPECT_TRUE(downloads_listing().empty()) << ::testing::PrintToString(downloads_listing());
    }

    // A file that cannot be written fails the chain with its full path; the
    // file is its owner's and stays.
    write_file(part, "");
    auto s = settings(transfer_form::plain, false, m_capsule);
    // A read-only descriptor makes the write fail even for root, whom file permissions would not
    // stop.
    s.transfer_file = vyro::kit::unique_fd(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
    depot_chain chain(std::move(s));
    chain.start();
    chunk_ptr p = chain.acquire();
    p->size = 100;
    std::memcpy(p->data, m_capsule.data(), p->size);
    chain.push(std::move(p));
    // The sync reports the failed write, and failure() has its text before finish() is called.
    EXPECT_FALSE(chain.sync_transfer_file());
    EXPECT_EQ(0u, chain.failure().rfind("Cannot write '" + part.string() + "': ", 0)) << chain.failure();
    EXPECT_FALSE(chain.finish().ok);
    // The staging folder is gone and the transfer file is the only thing left.
    EXPECT_EQ(std::set<std::string>{"k.part"}, downloads_listing());
}

TEST_F(depot_chain_test, the_bound_of_a_form_follows_the_depot_size)
{
    depot_chain::context_t context;
    context.set_size(6400);
    EXPECT_EQ(6400, depot_chain::transfer_bound(context, transfer_form::plain));
    // Compressed and delta forms may come out larger than the capsule, so they get an allowance:
    // 100 bytes at this size plus a fixed 65536, together 72036.
    EXPECT_EQ(6400 + 100 + 65536, depot_chain::transfer_bound(context, transfer_form::xz));
    EXPECT_EQ(6400 + 100 + 65536, depot_chain::transfer_bound(context, transfer_form::delta));
    context.set_cipher_suite("id-aes128-GCM");
    // Encryption adds only its 16-byte tag.
    EXPECT_EQ(6416, depot_chain::transfer_bound(context, transfer_form::plain));
    context.set_cipher_suite("ID-AES128-GCM");  // not encrypted: the exact text only
    EXPECT_EQ(6400, depot_chain::transfer_bound(context, transfer_form::plain));
    context.set_size(0);
    // A size of zero gives a bound of zero; the fixed allowance is not added.
    EXPECT_EQ(0, depot_chain::transfer_bound(context, transfer_form::xz));
}

// The unpacker alone, fed every split of a small capsule: the same tree
// whatever the pieces, and a capsule cut anywhere fails with the reader's
// text for where it was cut.
TEST_F(depot_chain_test, the_unpacker_takes_any_split_and_names_any_cut)
{
    // Small enough to try every split, yet with files in and outside a folder, a link and an empty
    // file, so that boundaries fall on each kind of entry.
    const std::string capsule = make_capsule({{"a", 0644, "alpha", ""},
                                              {"d/b", 0600, "bravo!", ""},
                                              {"d/l", 0777, "", "b"},
                                              {"e", 0644, "", ""},
                                              {"c", 0644, "charlie", ""}});
    const std::map<std::string, std::string> tree = {{"a", "alpha"}, {"d/b", "bravo!"}, {"e", ""}, {"c", "charlie"}};
    // Each chunk can hold the entire capsule, which the largest piece needs.
    auto pool = chunk_pool::create(4, capsule.size());
    for (std::size_t piece = 1; piece <= capsule.size(); ++piece) {
        SCOPED_TRACE(piece);
        const fs::path out = m_root / "out";
        fs::remove_all(out);
        fs::create_directories(out);
        std::error_code ec;
        const auto folder = vyro::kit::directory::open(out.string(), ec);
        // Declared before the unpacker, which fills it with the entry names and so must not
        // outlive it.
        std::vector<std::string> names;
        // The last argument alternates between 1 and 0 with the piece size, so both values are
        // tried across the splits.
        capsule_unpacker unpacker(folder, out.string(), names, piece % 2);
        for (std::size_t at = 0; at < capsule.size(); at += piece) {
            chunk_ptr p = pool->acquire();
            // The last piece is shorter when the size does not divide evenly.
            p->size = std::min(piece, capsule.size() - at);
            std::memcpy(p->data, capsule.data() + at, p->size);
            unpacker.feed(p);
        }
        unpacker.finish();
        EXPECT_TRUE(unpacker.complete());
        EXPECT_EQ(tree, file_tree(out));
        // Five names against four files in the tree, as the link counts as an entry.
        EXPECT_EQ(5u, names.size());
    }
    // Where the header ends: the five entry records take 5 size fields and
    // the contents of 5, 6 and 7 bytes.
    const std::size_t header_end = capsule.size() - (4 * 5 + 5 + 6 + 7);
    // Stops one short of the full size, because the uncut capsule is valid.
    for (std::size_t cut = 0; cut < capsule.size(); ++cut) {
        SCOPED_TRACE(cut);
        const fs::path out = m_root / "cut";
        fs::remove_all(out);
        fs::create_directories(out);
        std::error_code ec;
        const auto folder = vyro::kit::directory::open(out.string(), ec);
        std::vector<std::string> names;
        capsule_unpacker unpacker(folder, out.string(), names, 1);
        auto p = pool->acquire();
        // The chunk contains exactly the first cut bytes, so cut is also the offset of the first
        // missing byte.
        p->size = cut;
        std::memcpy(p->data, capsule.data(), cut);
        std::string text;
        try {
            // With nothing to feed, finish() alone has to report the empty capsule.
            if (cut > 0)
                unpacker.feed(p);
            unpacker.finish();
        } catch (const capsule_exception& e) {
            text = e.what();
        }
        // Cuts in the first 8 bytes fall in leading size fields; from there to header_end the
        // header's text is incomplete, which gives the other message.
        const bool in_size_field = cut < 8 || (cut >= header_end && [&] {
                                       // The size fields follow each other and the contents in order.
                                       std::size_t at = header_end;
                                       // Relative to header_end the size fields start at 0, 9, 19,
                                       // 23 and 27. A cut at 9 to 12 leaves the second field
                                       // short, while one at 13 has the field but none of its 6
                                       // content bytes and gives the other message.
                                       for (const std::size_t content : {5, 6, 0, 0, 7}) {
                                           if (cut >= at && cut < at + 4)
                                               return true;
                                           // Skips the 4-byte field and its content; the link and
                                           // the empty file have no content, so their fields
                                           // directly follow each other.
                                           at += 4 + content;
                                       }
                                       return false;
                                   }());
        EXPECT_EQ(in_size_field ? "Failed to read_size() from capsule!" : "Failed to read_at_least() from capsule!",
                  text);
    }
}

}  // namespace
}  // namespace vyro::pipeline
