/*
 * Runs unpack_capsule() on ready-made and test-built capsules and compares what lands on disk with
 * what the capsule asked for: contents, permission bits, links and, on failure, the exception text
 * and whether the depot folder remains. The fixture class gives a test its own scratch root, with
 * a storage folder beside an `outside` folder; a snapshot of what lies around the depot folder,
 * taken before and after, shows whether an unpacking reached beyond it. The last two tests go
 * below the path-based call: one hands over open descriptors, the other steps kelvra_capsule
 * itself through open, header and content calls, which have to come in that order.
 */
#include "vyro/pipeline/kelvra_capsule.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include "test_capsules.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/unique_fd.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/log_capture.hpp"
#include "vyro/testing/other_user.hpp"
#include "vyro/testing/scratch.hpp"

namespace {

namespace fs = boost::filesystem;
using vyro::pipeline::capsule_exception;
using vyro::pipeline::kelvra_capsule;
using vyro::pipeline::unpack_capsule;

std::string fixture(const std::string& name) { return std::string(VYRO_TEST_DATA_DIR) + "/" + name; }

using vyro::testing::read_file;
using vyro::testing::write_file;

// Uses lstat, so a link reports its own mode and not its target's. The mask 07777 keeps the set-id
// and sticky bits visible, so a test expecting 0755 fails on 04755. The value for a failed lstat
// lies outside that mask and can't equal a real mode.
unsigned mode_of(const fs::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return 0xffffffffu;
    return st.st_mode & 07777;
}

// Returns a marker instead of throwing, so a test can also assert that a path is not a link. A
// missing path gives the same marker as a regular file.
std::string link_of(const fs::path& path)
{
    boost::system::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    return ec ? "<not a link>" : target.string();
}

// A capsule made in the test: entries of (name, mode, content, link).

using vyro::pipeline::test_capsules::entry;
using vyro::pipeline::test_capsules::le32;
using vyro::pipeline::test_capsules::make_capsule;

// Lays out storage/depots/4711/core as the depot folder and outside/victim.txt as the file that
// must survive, both below one scratch root.
class kelvra_capsule_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_storage = m_root / "storage";
        m_folder = m_storage / "depots/4711/core";
        fs::create_directories(m_root / "outside");
        // Only the parent is made here. The depot folder itself must not exist yet, because
        // several tests conclude from its absence that a failed unpacking left nothing behind.
        fs::create_directories(m_folder.parent_path());
        write_file(m_root / "outside" / "victim.txt", "untouched\n");
    }

    // Everything under the scratch root except the depot folder: path,
    // type, mode and content.
    std::map<std::string, std::string> outside_snapshot() const
    {
        std::map<std::string, std::string> snapshot;
        for (fs::recursive_directory_iterator it(m_root), end; it != end; ++it) {
            const fs::path p = it->path();
            // rfind with position 0 matches at the start only, which makes this a prefix test: the
            // depot folder and what lies below it stay out of the snapshot.
            if (p.string().rfind(m_folder.string(), 0) == 0) {
                // symlink_status keeps a link to a directory from counting as a directory. For a
                // real one, cancelling the pending descent spares the walk the whole subtree.
                if (fs::is_directory(fs::symlink_status(p)))
                    it.disable_recursion_pending();
                continue;
            }
            // The link itself is described, not its target: a regular file adds its content to the
            // value and a link its target text, so replacing one with the other shows up as a
            // difference.
            const auto st = fs::symlink_status(p);
            std::string value = std::to_string(mode_of(p)) + ":" + std::to_string(st.type());
            if (st.type() == fs::regular_file)
                value += ":" + read_file(p);
            if (st.type() == fs::symlink_file)
                value += ":" + link_of(p);
            snapshot[p.string()] = value;
        }
        return snapshot;
    }

    // Must stay declared before m_root, which is initialised from its path; members are built in
    // declaration order.
    const vyro::testing::scratch_folder m_scratch{"kelvra-capsule"};
    const fs::path m_root = m_scratch.path();
    fs::path m_storage;
    fs::path m_folder;
    vyro::testing::log_capture m_log{vyro::testing::log_capture::keep_level};
};

TEST_F(kelvra_capsule_test, unpacks_the_fixture_tree_with_modes_and_links)
{
    std::vector<std::string> files;
    unpack_capsule(fixture("basic.capsule"), m_folder, files);

    EXPECT_EQ(m_storage / "depots" / "4711" / "core", m_folder);
    // The list follows the capsule's order and holds files, links and the empty file alike, but
    // not the folders made on the way, such as share/doc.
    EXPECT_EQ((std::vector<std::string>{"manifest.json", "bin/tool", "lib/libfoo.dylib", "lib/current",
                                        "share/doc/readme.txt", "empty", "lib/up"}),
              files);
    EXPECT_EQ("#!/bin/sh\necho tool\n", read_file(m_folder / "bin/tool"));
    EXPECT_EQ(0755u, mode_of(m_folder / "bin/tool"));
    EXPECT_EQ(0644u, mode_of(m_folder / "manifest.json"));
    EXPECT_EQ(0600u, mode_of(m_folder / "share/doc/readme.txt"));
    EXPECT_EQ(1024u, fs::file_size(m_folder / "lib/libfoo.dylib"));
    EXPECT_EQ(0u, fs::file_size(m_folder / "empty"));
    EXPECT_EQ(0644u, mode_of(m_folder / "empty"));
    EXPECT_EQ("libfoo.dylib", link_of(m_folder / "lib/current"));
    EXPECT_EQ("../share/doc/readme.txt", link_of(m_folder / "lib/up"));
    // Reading through lib/up follows `../share/doc/readme.txt` from lib to share/doc inside the
    // depot folder: a link may climb with `..` as long as it stays within.
    EXPECT_EQ("read me\n", read_file(m_folder / "lib/up"));
    EXPECT_NE(std::string::npos, read_file(m_folder / "manifest.json").find("installer"));
}

TEST_F(kelvra_capsule_test, unpacking_again_rewrites_files_and_keeps_links)
{
    std::vector<std::string> files;
    unpack_capsule(fixture("basic.capsule"), m_folder, files);
    // Prepares four different leftovers for the second unpacking: a changed file, which is
    // rewritten; a file the capsule doesn't know, which stays; a link with another target, which
    // stays as it is; and a link where a file belongs, which is replaced by the file.
    write_file(m_folder / "bin/tool", "changed");
    write_file(m_folder / "stale.txt", "from an earlier build");
    fs::remove(m_folder / "lib/current");
    fs::create_symlink("elsewhere", m_folder / "lib/current");
    // A link where the capsule has a file must not be written through.
    fs::remove(m_folder / "manifest.json");
    fs::create_symlink(m_root / "outside" / "victim.txt", m_folder / "manifest.json");
    // Taken after the links are planted and before the second unpacking, so it holds victim.txt as
    // it must still be when the manifest has been written over the link leading to it.
    const auto before = outside_snapshot();

    // Emptied so that the count of 7 below comes from the second unpacking alone.
    files.clear();
    unpack_capsule(fixture("basic.capsule"), m_folder, files);
    EXPECT_EQ(7u, files.size());
    EXPECT_EQ("#!/bin/sh\necho tool\n", read_file(m_folder / "bin/tool"));
    EXPECT_EQ("from an earlier build", read_file(m_folder / "stale.txt"));
    EXPECT_EQ("elsewhere", link_of(m_folder / "lib/current"));
    EXPECT_EQ("<not a link>", link_of(m_folder / "manifest.json"));
    EXPECT_NE(std::string::npos, read_file(m_folder / "manifest.json").find("installer"));
    EXPECT_EQ(before, outside_snapshot());
}

TEST_F(kelvra_capsule_test, hostile_capsules_change_nothing_outside_and_fail)
{
    struct row {
        const char* capsule;
        const char* text;
    };
    // Each text names the check that must fire. For link_out, `../../../..` read from the depot
    // folder climbs over 4711, depots and storage to the scratch root, so it leaves the folder
    // although it is relative.
    const row rows[] = {
        {"dotdot.capsule", "Capsule entry name '../escaped.txt' leaves the depot folder!"},
        {"absolute.capsule", "Capsule entry name '/tmp/vyro_capsule_absolute.txt' leaves the depot folder!"},
        {"link_out.capsule", "Capsule link 'link' points outside the depot folder: '../../../..'!"},
        {"link_absolute.capsule", "Capsule link 'link' is absolute: '/tmp'!"},
        {"through_link.capsule", "Capsule entry 'alias/file2.txt' passes through a link!"},
    };
    // One snapshot serves all rows: a row that changed something outside would also make the rows
    // after it fail.
    const auto before = outside_snapshot();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.capsule);
        // Without this the log line of an earlier row would satisfy the check for a later one.
        m_log.clear();
        std::vector<std::string> files;
        std::string reported;
        try {
            // The callback must receive the same error that is then thrown to the caller, hence
            // the two comparisons with r.text.
            unpack_capsule(fixture(r.capsule), m_folder, files,
                           [&reported](const capsule_exception& e) { reported = e.what(); });
            ADD_FAILURE() << "no exception";
        } catch (const capsule_exception& e) {
            // Wrapped in std::string so that the texts are compared and not the addresses of two
            // char arrays.
            EXPECT_EQ(r.text, std::string(e.what()));
        }
        EXPECT_EQ(r.text, reported);
        // Checks the path itself: plain exists() would follow a link and call a dangling one
        // absent.
        EXPECT_FALSE(fs::exists(fs::symlink_status(m_folder)));
        // Names are handed out even when the unpacking fails, so a caller can't take a filled list
        // as a sign of success.
        EXPECT_FALSE(files.empty());
        EXPECT_TRUE(m_log.contains("Something went wrong while unpacking"));
        EXPECT_EQ(before, outside_snapshot());
        // Needs its own check because this path lies outside the scratch root, where the snapshot
        // doesn't look.
        EXPECT_FALSE(fs::exists("/tmp/vyro_capsule_absolute.txt"));
    }
}

TEST_F(kelvra_capsule_test, a_link_planted_in_the_folder_is_not_followed)
{
    fs::create_directories(m_folder);
    fs::create_symlink(m_root / "outside", m_folder / "planted");
    // The capsule file lies in the scratch root and so belongs to the snapshot; it has to be
    // written before that is taken. If the link were followed, the entry planted/victim.txt would
    // land on outside/victim.txt.
    write_file(m_root / "planted.capsule", make_capsule({{"planted/victim.txt", 0644, "evil\n", ""}}));
    const auto before = outside_snapshot();
    std::vector<std::string> files;
    EXPECT_THROW(unpack_capsule(m_root / "planted.capsule", m_folder, files), capsule_exception);
    EXPECT_EQ(before, outside_snapshot());
    EXPECT_EQ("untouched\n", read_file(m_root / "outside" / "victim.txt"));
}

// Another local user plants a link on the way from the shared storage folder
// to the depot folder; neither a good nor a failing capsule may write or
// remove anything where it points.
TEST(kelvra_capsule_shared, a_link_planted_above_the_depot_folder_is_never_followed)
{
    // Planting the link takes a second local user; where none can be used the test is skipped with
    // the reason instead of passing without having checked anything.
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    struct plant_case {
        const char* name;
        const char* folders;  // made by the other user, mode 0777
        const char* link;     // the link they plant, to the outside folder
    };
    // The link moves one level down from case to case. With it at depots/4711, the path
    // depots/4711/core would resolve to outside/core, the folder holding the victim; with it at
    // depots/4711/core, to outside itself.
    const plant_case cases[] = {
        {"at depots", "", "depots"},
        {"at the build", "depots", "depots/4711"},
        {"at the depot", "depots/4711", "depots/4711/core"},
    };
    const std::string good = make_capsule({{"manifest.json", 0644, "{}", ""}, {"bin/tool", 0755, "x", ""}});
    // The first entry is valid and the second is refused, so the unpacking fails with work
    // possibly done, and its clean-up must not remove anything through the link either.
    const std::string failing = make_capsule({{"manifest.json", 0644, "{}", ""}, {"../escape", 0644, "x", ""}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vyro::testing::scratch_folder scratch;
        const fs::path storage = scratch.shared("storage");
        const fs::path outside = scratch.path() / "outside";
        fs::create_directories(outside / "core");
        write_file(outside / "core" / "victim", "untouched");
        write_file(scratch.path() / "good.capsule", good);
        write_file(scratch.path() / "failing.capsule", failing);
        auto as = vyro::testing::as_other_user();
        fs::path made = storage;
        // An empty `folders` yields no parts, so in the first case nothing is made and the link
        // sits directly in the storage folder.
        for (const auto& part : fs::path(c.folders)) {
            made /= part;
            as.mkdir(made, 0777);
        }
        ASSERT_TRUE(as.symlink(outside, storage / c.link).run());
        const fs::path folder = storage / "depots/4711/core";
        for (const char* capsule : {"good.capsule", "failing.capsule"}) {
            SCOPED_TRACE(capsule);
            std::vector<std::string> files;
            // Accepts any exception type, since what matters here is that the call fails and the
            // outside folder stays as it was.
            EXPECT_ANY_THROW(unpack_capsule(scratch.path() / capsule, folder, files));
            EXPECT_EQ("untouched", read_file(outside / "core" / "victim"));
            // The outside folder must hold just `core`, and `core` just `victim`: a count of 1 in
            // both shows that nothing was added, while the victim's content shows that it was
            // neither removed nor rewritten.
            EXPECT_EQ(1, std::distance(fs::directory_iterator(outside), fs::directory_iterator()));
            EXPECT_EQ(1, std::distance(fs::directory_iterator(outside / "core"), fs::directory_iterator()));
        }
    }
}

// Whoever unpacks, nothing is writable by group or others: what root's
// install later copies or runs cannot be changed by another user between.
TEST_F(kelvra_capsule_test, no_unpacking_makes_group_or_world_writable_files)
{
    struct mode_case {
        const char* name;
        std::int32_t asked;
        unsigned on_disk;
    };
    // The expected modes are the asked ones without 022: 0666 and 0664 become 0644, 0777 becomes
    // 0755, while 0640 and 0444 have no such bit and stay as they are.
    const mode_case cases[] = {
        {"world", 0666, 0644}, {"group", 0664, 0644}, {"all", 0777, 0755}, {"plain", 0640, 0640}, {"ro", 0444, 0444}};
    std::vector<entry> entries;
    for (const auto& c : cases)
        entries.push_back({c.name, c.asked, "x", ""});
    write_file(m_root / "modes.capsule", make_capsule(entries));
    // With a umask of 0 the system clears no bits, so missing write bits can only be the
    // unpacking's doing. The umask belongs to the whole process and is put back before the checks.
    const mode_t previous = ::umask(0);
    std::vector<std::string> files;
    unpack_capsule(m_root / "modes.capsule", m_folder, files);
    ::umask(previous);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.on_disk, mode_of(m_folder / c.name));
        EXPECT_EQ("x", read_file(m_folder / c.name));
    }
    if (::geteuid() == 0) {
        EXPECT_EQ(0755u, mode_of(m_folder));
    }
}

// The depot folder's parent hands new entries its group (set-group-id, the
// other user's group) and the umask takes bits: what is unpacked still has
// exactly its own mode, and as root belongs to root:root.
TEST_F(kelvra_capsule_test, entries_get_their_exact_mode_and_root_ownership_below_a_set_group_id_folder)
{
    const bool root = ::geteuid() == 0;
    const fs::path build = m_folder.parent_path();
    // Giving the folder to another group takes root. An ordinary user keeps the group as it is,
    // and the test then checks modes and owner only.
    if (root) {
        ASSERT_EQ(0, ::chown(build.c_str(), 0, vyro::testing::other_gid));
    }
    ASSERT_EQ(0, ::chmod(build.c_str(), 02777));
    struct mode_case {
        const char* name;
        std::int32_t asked;
    };
    // The nested names make the unpacking create folders of its own: bin/x/y/run needs three, and
    // bin/x/ro then goes into one that already exists.
    const mode_case cases[] = {{"a.txt", 0644},   {"bin/tool", 0755},    {"etc/private", 0640},
                               {"etc/key", 0600}, {"bin/x/y/run", 0711}, {"bin/x/ro", 0444}};
    std::vector<entry> entries;
    for (const auto& c : cases)
        entries.push_back({c.name, c.asked, c.name, ""});
    write_file(m_root / "sgid.capsule", make_capsule(entries));
    // 077 is the strict case: left to the system, 0755 would become 0700 and 0644 would become
    // 0600. 022 is the usual one and takes nothing from the folders' 0755.
    for (const mode_t mask : {mode_t(077), mode_t(022)}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const mode_t previous = ::umask(mask);
        std::vector<std::string> files;
        // Turns an exception into a recorded failure, so the line restoring the umask is still
        // reached.
        EXPECT_NO_THROW(unpack_capsule(m_root / "sgid.capsule", m_folder, files));
        ::umask(previous);
        // Folders have no mode in the entry list, yet must come out as exactly 0755. On Linux a
        // folder made below a set-group-id one inherits that bit, which would show here as 02755.
        std::vector<std::pair<fs::path, unsigned>> expected = {
            {m_folder, 0755}, {m_folder / "bin", 0755}, {m_folder / "etc", 0755}, {m_folder / "bin/x/y", 0755}};
        for (const auto& c : cases)
            expected.emplace_back(m_folder / c.name, static_cast<unsigned>(c.asked));
        for (const auto& [path, mode] : expected) {
            SCOPED_TRACE(path.string());
            struct stat st {};
            ASSERT_EQ(0, ::lstat(path.c_str(), &st));
            EXPECT_EQ(mode, st.st_mode & 07777);
            EXPECT_EQ(::geteuid(), st.st_uid);
            if (root) {
                EXPECT_EQ(0u, st.st_gid);
            }
        }
        // The content of each entry is its own name, so contents that ended up under the wrong
        // name would be noticed.
        for (const auto& c : cases)
            EXPECT_EQ(c.name, read_file(m_folder / c.name));
        // The second umask needs a fresh start, or its folders would be the ones made under the
        // first.
        fs::remove_all(m_folder);
    }
}

TEST_F(kelvra_capsule_test, modes_are_masked_to_permission_bits)
{
    // File-type bits (0100755) as some capsule writers record them.
    write_file(m_root / "typed.capsule", make_capsule({{"tool", 0100755, "x", ""}, {"data", 0100640, "y", ""}}));
    std::vector<std::string> files;
    unpack_capsule(m_root / "typed.capsule", m_folder, files);
    EXPECT_EQ(0755u, mode_of(m_folder / "tool"));
    EXPECT_EQ(0640u, mode_of(m_folder / "data"));
}

// Depots are installed with administrator rights: set-id and sticky bits
// never reach the disk, and the entry is unpacked without them; the log
// gives the capsule's mode and the one on disk.
TEST_F(kelvra_capsule_test, set_id_and_sticky_bits_are_cleared_with_a_log_line)
{
    struct mode_case {
        const char* name;
        std::int32_t asked;
        unsigned kept;
    };
    // Two rules meet in the last row: 07777 loses the special bits, which leaves 0777, and then
    // the write bits for group and others, which leaves 0755.
    const mode_case cases[] = {
        {"setuid", 04755, 0755}, {"setgid", 02755, 0755}, {"sticky", 01644, 0644}, {"all", 07777, 0755}};
    std::vector<entry> entries;
    for (const auto& c : cases)
        entries.push_back({c.name, c.asked, c.name, ""});
    write_file(m_root / "special.capsule", make_capsule(entries));
    std::vector<std::string> files;
    unpack_capsule(m_root / "special.capsule", m_folder, files);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.kept, mode_of(m_folder / c.name));
        EXPECT_EQ(c.name, read_file(m_folder / c.name));
        char line[96];
        // The line shows both modes with at least four octal digits, so the setuid row reads 4755
        // in the capsule and 0755 as unpacked.
        std::snprintf(line, sizeof line, "Capsule entry '%s' has mode %04o in the capsule: unpacked as %04o", c.name,
                      static_cast<unsigned>(c.asked), c.kept);
        EXPECT_TRUE(m_log.contains(line)) << line;
    }
    // The fixture of the same kind unpacks too.
    files.clear();
    fs::remove_all(m_folder);
    unpack_capsule(fixture("setuid.capsule"), m_folder, files);
    EXPECT_EQ(0755u, mode_of(m_folder / "tool"));
    EXPECT_EQ(0755u, mode_of(m_folder / "shared"));
}

// A name nested deeper than the unpacking allows is refused before any of
// its folders is made: what a failed unpacking leaves can always be removed.
TEST_F(kelvra_capsule_test, names_nested_too_deeply_are_refused)
{
    // Gives 200 folders above the leaf, well over the limit of 128 named in the message.
    std::string deep;
    for (int i = 0; i < 200; ++i)
        deep += "d/";
    // The valid entry comes first, so the missing depot folder at the end shows that a good entry
    // doesn't survive a refused one.
    write_file(m_root / "deep.capsule", make_capsule({{"ok", 0644, "x", ""}, {deep + "leaf", 0644, "y", ""}}));
    std::vector<std::string> files;
    try {
        unpack_capsule(m_root / "deep.capsule", m_folder, files);
        ADD_FAILURE() << "no exception";
    } catch (const capsule_exception& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("is nested deeper than 128 folders")) << e.what();
    }
    EXPECT_FALSE(fs::exists(m_folder));
}

TEST_F(kelvra_capsule_test, malformed_capsules_fail_by_kind)
{
    struct row {
        const char* name;
        std::string capsule;
        const char* text;  // capsule_exception text; empty: a JSON error
        // The two kinds of failure differ here: rows ending in a capsule_exception leave no
        // folder, rows ending in a JSON error leave it in place.
        bool folder_kept;
    };
    // JSON has no octal numbers, so the mode is written in decimal: 420 is 0644.
    const std::string header = R"({"files": [{"name": "a", "mode": 420}]})";
    // A capsule starts with a magic number and the header's size, four little-endian bytes each,
    // then the header, then a size and content per entry. The 16 MiB row carries no header bytes
    // at all, so getting the limit's message and not a failed read shows that the size is checked
    // before reading. In "size field cut" one byte of the first entry's four is present.
    const row rows[] = {
        {"wrong magic", read_file(fixture("bad_magic.capsule")), "Capsule magic header mismatch!", false},
        {"content cut short", read_file(fixture("short_content.capsule")), "Failed to read_at_least() from capsule!",
         false},
        {"header longer than the file", le32(0x20170110) + le32(1000) + "{}", "Failed to read_at_least() from capsule!",
         false},
        {"header over 16 MiB", le32(0x20170110) + le32((16u << 20) + 1),
         "Capsule header of 16777217 bytes exceeds the limit of 16777216 bytes!", false},
        {"empty file", "", "Failed to read_size() from capsule!", false},
        {"size field cut", le32(0x20170110) + le32(header.size()) + header + "\x01",
         "Failed to read_size() from capsule!", false},
        {"header without files", read_file(fixture("no_files.capsule")), "", true},
        {"header not JSON", le32(0x20170110) + le32(5) + "{{{{{", "", true},
        {"mode not a number", le32(0x20170110) + le32(33) + R"({"files":[{"name":"a","mode":"x"}]})", "", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Clears what the previous row left, so that folder_kept speaks of this row alone.
        fs::remove_all(m_folder);
        write_file(m_root / "bad.capsule", r.capsule);
        std::vector<std::string> files;
        try {
            unpack_capsule(m_root / "bad.capsule", m_folder, files);
            ADD_FAILURE() << "no exception";
        } catch (const capsule_exception& e) {
            EXPECT_EQ(r.text, std::string(e.what()));
        } catch (const nlohmann::json::exception& e) {
            // A JSON error is right only in rows with an empty text; in the others this comparison
            // fails and prints the error.
            EXPECT_EQ("", std::string(r.text)) << e.what();
        }
        EXPECT_EQ(r.folder_kept, fs::exists(m_folder));
    }

    std::vector<std::string> files;
    // A capsule that can't be opened is reported with the same exception type as a malformed one.
    EXPECT_THROW(unpack_capsule(m_root / "missing.capsule", m_folder, files), capsule_exception);
}

// No entries is a valid capsule, unlike a header without the list: the call succeeds and the
// folder is made.
TEST_F(kelvra_capsule_test, an_empty_list_gives_an_empty_folder)
{
    std::vector<std::string> files;
    unpack_capsule(fixture("empty_list.capsule"), m_folder, files);
    EXPECT_TRUE(files.empty());
    EXPECT_TRUE(fs::is_directory(m_folder));
    EXPECT_TRUE(fs::is_empty(m_folder));
}

TEST_F(kelvra_capsule_test, large_entries_and_links_between_entries)
{
    // 20 MiB is more than the 16 MiB a header may have, which shows that the limit doesn't apply
    // to contents. The varying pattern would reveal blocks that were swapped, repeated or left
    // out.
    std::string big(20u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(m_root / "big.capsule", make_capsule({{"data/big.bin", 0640, big, ""},
                                                     {"data/alias", 0777, "", "big.bin"},
                                                     {"data/after", 0644, "after", ""}}));
    std::vector<std::string> files;
    unpack_capsule(m_root / "big.capsule", m_folder, files);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 20 MiB strings on a mismatch.
    EXPECT_TRUE(read_file(m_folder / "data/big.bin") == big);
    EXPECT_EQ(0640u, mode_of(m_folder / "data/big.bin"));
    EXPECT_EQ("big.bin", link_of(m_folder / "data/alias"));
    // This entry comes after the large one and the link, so it is right only if the reader stood
    // at the correct place after both.
    EXPECT_EQ("after", read_file(m_folder / "data/after"));
}

// Contents pass through the reader's buffer: entries that end just before,
// at and just after its edges, and ones spanning several loads, each arrive
// whole and in place; a capsule cut inside any of them fails and leaves no
// folder.
TEST_F(kelvra_capsule_test, contents_across_buffer_edges_arrive_whole_and_a_cut_anywhere_fails)
{
    // Taken from the class, so the sizes below keep straddling the edges if the buffer is resized.
    constexpr std::size_t B = kelvra_capsule::buffer_size;
    const std::size_t sizes[] = {B - 1, 1, B, 0, B + 1, B / 2 - 1, B / 2 + 1, 3 * B + 7, 5, 2 * B};
    std::vector<entry> entries;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        std::string content(sizes[i], '\0');
        // Mixing in the entry number gives each content a pattern of its own, so bytes delivered
        // to a neighbouring entry are noticed too.
        for (std::size_t at = 0; at < content.size(); ++at)
            content[at] = static_cast<char>(((at + 1) * 2654435761u + i * 40503u) >> 11);
        entries.push_back({"e/" + std::to_string(i), 0644, std::move(content), ""});
    }
    const std::string capsule = make_capsule(entries);
    write_file(m_root / "edges.capsule", capsule);
    std::vector<std::string> files;
    unpack_capsule(m_root / "edges.capsule", m_folder, files);
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        EXPECT_TRUE(read_file(m_folder / e.name) == e.content) << "size " << e.content.size();
    }

    // The capsule ends with a 5-byte content, a 4-byte size and a content of 2 * B. Cutting at 2 *
    // B - 3 from the end therefore leaves three bytes of the last content, and cutting at 2 * B +
    // 9 ends right after the size of the 5-byte one, with none of its bytes.
    const std::size_t cuts[] = {capsule.size() - 1, capsule.size() - 2 * B + 3, capsule.size() / 2,
                                capsule.size() - 2 * B - 9};
    for (const std::size_t cut : cuts) {
        SCOPED_TRACE(cut);
        fs::remove_all(m_folder);
        write_file(m_root / "cut.capsule", capsule.substr(0, cut));
        try {
            unpack_capsule(m_root / "cut.capsule", m_folder, files);
            ADD_FAILURE() << "no exception";
        } catch (const capsule_exception& e) {
            EXPECT_EQ(std::string("Failed to read_at_least() from capsule!"), e.what());
        }
        EXPECT_FALSE(fs::exists(m_folder));
    }
}

// A capsule in a regular file has its contents copied file to file; one
// that streams in (a pipe) passes through memory. Both give the same tree,
// and fail alike where a capsule ends early; a file is read from where it
// stands.
TEST_F(kelvra_capsule_test, a_capsule_in_a_file_and_one_through_a_pipe_unpack_alike)
{
    std::string big(3u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::string capsule = make_capsule({{"a/big", 0640, big, ""},
                                              {"a/empty", 0644, "", ""},
                                              {"a/link", 0777, "", "big"},
                                              {"b/c/small", 0755, "small", ""}});
    // Put before the capsule in the file only. Offsets counted from the start of the file instead
    // of from the descriptor's position would copy the wrong bytes.
    const std::string prefix = "ignored bytes before the capsule";
    struct row {
        const char* name;
        std::string bytes;
        const char* failure;  // empty: unpacks
    };
    // Half of the capsule falls inside the 3 MiB content. The last entry takes 4 bytes of size and
    // 5 of content, so dropping 7 leaves two bytes of its size field.
    const row rows[] = {
        {"whole", capsule, ""},
        {"cut in a content", capsule.substr(0, capsule.size() / 2), "Failed to read_at_least() from capsule!"},
        {"cut in a size field", capsule.substr(0, capsule.size() - 7), "Failed to read_size() from capsule!"},
    };
    // Returns the exception's text, or an empty string on success, so the result compares directly
    // with row.failure. This form of unpack_capsule() takes an already open folder, which is
    // therefore made first.
    auto unpack = [&](int fd, const fs::path& folder) -> std::string {
        std::error_code ec;
        const auto parent = vyro::kit::directory::create(folder.parent_path().string(), 0755, ec);
        const auto into = parent.create_folder(folder.filename().string(), 0755, ec);
        std::vector<std::string> files;
        try {
            unpack_capsule(fd, into, folder.string(), files);
        } catch (const capsule_exception& e) {
            return e.what();
        }
        return "";
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const fs::path from_file = m_root / "from-file" / r.name;
        const fs::path from_pipe = m_root / "from-pipe" / r.name;
        write_file(m_root / "capsule", prefix + r.bytes);
        vyro::kit::unique_fd file(::open((m_root / "capsule").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file);
        ASSERT_EQ(static_cast<off_t>(prefix.size()), ::lseek(file.get(), static_cast<off_t>(prefix.size()), SEEK_SET));
        EXPECT_EQ(r.failure, unpack(file.get(), from_file));

        int ends[2];
        ASSERT_EQ(0, ::pipe2(ends, O_CLOEXEC));
        vyro::kit::unique_fd reading(ends[0]);
        // Writing needs its own thread, since a pipe holds far less than this capsule and would
        // block a writer nobody reads from. The thread owns the writing end; closing it is what
        // lets the reader see the end of a cut capsule instead of waiting for more.
        std::thread feeder([&, writing = ends[1]] {
            std::error_code ec;
            vyro::kit::write_all(writing, r.bytes.data(), r.bytes.size(), ec);
            ::close(writing);
        });
        EXPECT_EQ(r.failure, unpack(reading.get(), from_pipe));
        // A reader that stopped early leaves the feeder on a full pipe.
        reading.reset();
        // Has to follow the reset: with the reading end still open, a feeder blocked in its write
        // would never return.
        feeder.join();

        if (*r.failure == '\0') {
            for (const fs::path& folder : {from_file, from_pipe}) {
                EXPECT_TRUE(read_file(folder / "a/big") == big);
                EXPECT_EQ("", read_file(folder / "a/empty"));
                EXPECT_EQ("big", link_of(folder / "a/link"));
                EXPECT_EQ("small", read_file(folder / "b/c/small"));
                EXPECT_EQ(0640u, mode_of(folder / "a/big"));
                EXPECT_EQ(0755u, mode_of(folder / "b/c/small"));
            }
        }
    }
}

TEST_F(kelvra_capsule_test, reader_operations_follow_the_format)
{
    kelvra_capsule capsule(fixture("basic.capsule"));
    capsule.open();
    capsule.verify_header();
    capsule.read_header();
    const auto entries = capsule.files();
    ASSERT_EQ(7u, entries.size());
    EXPECT_EQ("lib/current", entries[3].name);
    EXPECT_EQ("libfoo.dylib", entries[3].link);
    EXPECT_EQ(0755, entries[1].mode);
    // Contents follow in the order of the entry list, each behind its size, so the first pair of
    // calls yields manifest.json and the next size is that of bin/tool.
    const auto manifest = capsule.read_at_least(capsule.read_size());
    EXPECT_EQ("{depot}/bin/tool", nlohmann::json::parse(manifest.begin(), manifest.end())["installer"]["command"]);
    // Passing over a content tells where it lies, for a reader by position;
    // with a tiny read-ahead the content starts inside the buffer and ends
    // beyond it.
    capsule.set_read_ahead(5);
    const std::uint32_t size = capsule.read_size();
    const std::uint64_t at = capsule.skip(size);
    std::string tool(size, '\0');
    // pread takes an explicit position and leaves the descriptor's own offset alone, so the reader
    // can carry on afterwards.
    ASSERT_EQ(static_cast<ssize_t>(size), ::pread(capsule.native_handle(), tool.data(), size, static_cast<off_t>(at)));
    EXPECT_EQ("#!/bin/sh\necho tool\n", tool);
    // 1 GiB reaches past the end of the fixture: skipping must notice that just as reading would,
    // not merely move the position.
    EXPECT_THROW(capsule.skip(1u << 30), capsule_exception);
    capsule.close();
    EXPECT_THROW(capsule.read_size(), capsule_exception);
}

}  // namespace
