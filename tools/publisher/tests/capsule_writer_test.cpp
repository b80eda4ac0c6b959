/*
 * Tests write_capsule in scratch folders from two sides: one test compares the output byte for
 * byte with a layout built by hand, others feed it to the pipeline's unpacker and compare the
 * resulting tree. The rest check that unsuitable input is refused with a publish_error and that no
 * output file is left behind or overwritten.
 */
#include "vyro/tools/publisher/capsule_writer.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "vyro/testing/files.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/testing/scratch.hpp"
#include "vyro/pipeline/kelvra_capsule.hpp"
#include "vyro/tools/publisher/names.hpp"

namespace {

namespace fs = boost::filesystem;
using vyro::testing::read_file;
using vyro::testing::run_program;
using vyro::testing::scratch_folder;
using vyro::testing::write_file;
using namespace vyro::tools::publisher;

// lstat looks at the path itself rather than a link's target, and the mask keeps the permission
// bits plus setuid, setgid and sticky.
unsigned mode_of(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

class capsule_writer_test : public ::testing::Test {
protected:
    // Must stay the first member, since the two paths below are initialized from it in declaration
    // order.
    scratch_folder dir;
    fs::path depot = dir / "depot";
    fs::path capsule = dir / "depot.capsule";
};

TEST_F(capsule_writer_test, writes_the_exact_layout_the_unpacker_reads)
{
    write_file(depot / "a", "hi", 0644);
    write_capsule(depot, capsule);
    // Mode 420 is decimal for octal 0644, the mode given to the file above.
    const std::string header = R"({"files":[{"mode":420,"name":"a"}]})";
    std::string expected("\x10\x01\x17\x20", 4);
    // The header is 35 characters long, so its little-endian 32-bit length is the byte 35 followed
    // by three zeros.
    expected += std::string(1, static_cast<char>(header.size())) + std::string(3, '\0');
    expected += header;
    // The explicit length 4 keeps the zero bytes, at which a plain C string would end. They give
    // the file's size, 2, ahead of its content "hi".
    expected += std::string("\x02\0\0\0", 4) + "hi";
    EXPECT_EQ(expected, read_file(capsule));
}

TEST_F(capsule_writer_test, round_trips_a_tree_through_our_unpacker)
{
    write_file(depot / "manifest.json", "{}\n", 0644);
    write_file(depot / "bin/tool", "#!/bin/sh\necho hi\n", 0755);
    // 300003 bytes with a distinct ending, so lost or shifted data at the tail would show.
    write_file(depot / "lib/libfoo.so.1", std::string(300000, 'x') + "end", 0600);
    write_file(depot / "empty", "", 0640);
    write_file(depot / "d\xc3\xa9j\xc3\xa0 vu/file", "utf8", 0644);
    ASSERT_EQ(0, ::symlink("libfoo.so.1", (depot / "lib/libfoo.so").c_str()));
    // This target climbs out of bin but stays within the depot, so it has to be accepted, unlike
    // the links in the refusal test.
    ASSERT_EQ(0, ::symlink("../lib/libfoo.so.1", (depot / "bin/lib").c_str()));
    fs::create_directories(depot / "empty_folder");

    const auto entries = write_capsule(depot, capsule);
    // Five files and two links; empty_folder gets no entry.
    ASSERT_EQ(7u, entries.size());
    // The strict comparison demands sorted names and also rules out duplicates.
    for (std::size_t i = 1; i < entries.size(); ++i)
        EXPECT_LT(entries[i - 1].name, entries[i].name);

    const fs::path out = dir / "unpacked";
    std::vector<std::string> files;
    vyro::pipeline::unpack_capsule(capsule, out, files);
    std::vector<std::string> names;
    for (const auto& e : entries)
        names.push_back(e.name);
    EXPECT_EQ(names, files);

    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        if (e.link.empty()) {
            EXPECT_EQ(read_file(depot / e.name), read_file(out / e.name));
            // Modes are compared for files only; for links the target text is what counts.
            EXPECT_EQ(mode_of(depot / e.name), mode_of(out / e.name));
        } else {
            EXPECT_EQ(fs::read_symlink(depot / e.name), fs::read_symlink(out / e.name));
        }
    }

    // Same input, same bytes: a republished depot keeps its digest.
    const fs::path again = dir / "again.capsule";
    write_capsule(depot, again);
    EXPECT_EQ(read_file(capsule), read_file(again));
}

TEST_F(capsule_writer_test, refuses_what_would_leave_or_break_the_depot_folder)
{
    struct row {
        const char* label;
        // Returns void because ASSERT_EQ needs that; a failed ASSERT leaves only the lambda, not
        // the test.
        std::function<void(const fs::path&)> make;
        const char* reason;
    };
    const row rows[] = {
        {"absolute link", [](const fs::path& d) { ASSERT_EQ(0, ::symlink("/etc/passwd", (d / "l").c_str())); },
         "points outside"},
        {"climbing link", [](const fs::path& d) { ASSERT_EQ(0, ::symlink("../x", (d / "l").c_str())); },
         "points outside"},
        {"link climbing after a name",
         [](const fs::path& d) {
             fs::create_directories(d / "a");
             // Read as plain text, this target ends at x inside the depot folder, yet a refusal is
             // expected: the '..' comes after a name, and if that name were a link, the climb
             // would start elsewhere.
             ASSERT_EQ(0, ::symlink("b/../../x", (d / "a/l").c_str()));
         },
         "points outside"},
        {"fifo", [](const fs::path& d) { ASSERT_EQ(0, ::mkfifo((d / "f").c_str(), 0644)); }, "neither a file"},
        {"name not UTF-8", [](const fs::path& d) { write_file(d / "bad\xff", "x"); }, "not valid UTF-8"},
        {"name with a newline", [](const fs::path& d) { write_file(d / "a\nb", "x"); }, "control character"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        // A fresh folder per row keeps one bad entry from causing the refusal of the next.
        scratch_folder local;
        const fs::path folder = local / "depot";
        fs::create_directories(folder);
        r.make(folder);
        const fs::path out = local / "out.capsule";
        try {
            write_capsule(folder, out);
            ADD_FAILURE() << "accepted";
        } catch (const publish_error& e) {
            EXPECT_NE(std::string(e.what()).find(r.reason), std::string::npos) << e.what();
        }
        // A refused folder must not leave a partial capsule.
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST_F(capsule_writer_test, an_empty_folder_gives_an_empty_list)
{
    fs::create_directories(depot);
    EXPECT_TRUE(write_capsule(depot, capsule).empty());
    std::vector<std::string> files;
    vyro::pipeline::unpack_capsule(capsule, dir / "out", files);
    EXPECT_TRUE(files.empty());
    // Unpacking creates the target folder even when there is nothing to put in it.
    EXPECT_TRUE(fs::is_directory(dir / "out"));
}

TEST_F(capsule_writer_test, refuses_a_missing_folder_and_an_existing_output)
{
    EXPECT_THROW(write_capsule(dir / "missing", capsule), publish_error);
    write_file(depot / "a", "x");
    write_file(capsule, "keep");
    EXPECT_THROW(write_capsule(depot, capsule), publish_error);
    // The refusal has to come without touching the file already there.
    EXPECT_EQ("keep", read_file(capsule));
}

}  // namespace
