/*
 * Sends installation records to their JSON file and back, checking the bytes written, what a load
 * accepts, what a save does with something already at the record's name, and whose files a load
 * believes. The tests put a file or link at record_file(), call save_installation or
 * load_installation, and compare text, fields or log lines. Storage folder and captured log are
 * shared through the fixture, so the table loops that depend on them reset them before each case.
 * The ownership test has to give files to a second user and skips where there is none.
 */
#include "vyro/installer/installer.hpp"

#include <unistd.h>

#include <google/protobuf/util/message_differencer.h>

#include "engine_fixture.hpp"
#include "vyro/testing/other_user.hpp"

namespace vyro::installer::testing {
namespace {

using vyro::protocol::installer::Installation;

class installation_store : public engine_root {};

// An empty record still writes its repeated fields as empty arrays, while product and uninstaller,
// being unset messages, leave no key. The keys are in alphabetical order, and the text ends at the
// closing brace without a newline.
const char empty_layout[] = R"({
  "autostartables": [],
  "drivers": [],
  "files": [],
  "folders": [],
  "renamedItems": [],
  "services": [],
  "shortcuts": []
})";

TEST_F(installation_store, saved_records_have_the_exact_layout)
{
    struct layout_case {
        std::string name;
        Installation record;
        std::string expected;
    };
    Installation with_product;
    with_product.mutable_product()->set_name("quarvo");
    with_product.mutable_product()->set_version("1.7 \xc3\xa9");  // UTF-8 stays unescaped
    Installation with_files;
    auto* file = with_files.add_files();
    file->set_path("/Applications/a");
    file->set_sha256("00ff");
    with_files.add_folders()->set_path("/Applications");
    // Once a message is present, its fields at their defaults are written too: the expected text
    // has an empty arguments array here and "registerLibrary": false for the file above.
    with_files.mutable_uninstaller()->set_executable("/bin/u");

    const std::vector<layout_case> cases = {
        {"empty record", Installation(), empty_layout},
        {"product with every key", with_product,
         R"({
  "autostartables": [],
  "drivers": [],
  "files": [],
  "folders": [],
  "product": {
    "guid": "",
    "icon": "",
    "linkAbout": "",
    "linkHelp": "",
    "name": "quarvo",
    "publisher": "",
    "version": "1.7 )"
         "\xc3\xa9"
         R"("
  },
  "renamedItems": [],
  "services": [],
  "shortcuts": []
})"},
        {"files, folders and uninstaller", with_files, R"({
  "autostartables": [],
  "drivers": [],
  "files": [
    {
      "path": "/Applications/a",
      "registerLibrary": false,
      "sha256": "00ff"
    }
  ],
  "folders": [
    {
      "path": "/Applications"
    }
  ],
  "renamedItems": [],
  "services": [],
  "shortcuts": [],
  "uninstaller": {
    "arguments": [],
    "executable": "/bin/u"
  }
})"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        installer::save_installation(test.record, record_file());
        EXPECT_EQ(read_file(record_file()), test.expected);
        // The defaults written out, such as the empty "guid", must not make the loaded message
        // differ from a record that never set them.
        const Installation loaded = installer::load_installation(record_file());
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(loaded, test.record));
    }
}

TEST_F(installation_store, loading_takes_what_the_file_holds_and_nothing_else)
{
    struct load_case {
        std::string name;
        std::string text;  // "<missing>" for no file
        std::string product;
        // Invalid JSON is logged as a failed read. A missing file, and valid JSON whose members
        // are unknown or of the wrong type, load without that message.
        bool warned;
    };
    // A syntax error discards the whole text: before the trailing comma the product "x" was
    // already complete, yet the expected name is empty. The 100 nested arrays are balanced, but
    // they go deeper than the reader allows and so count as a failed read as well.
    const std::vector<load_case> cases = {
        {"missing file", "<missing>", "", false},
        {"empty object", "{}", "", false},
        {"trailing comma", R"({"product": {"name": "x"},})", "", true},
        {"missing closing brace", R"({"product": {"name": "x"})", "", true},
        {"unknown member skipped", R"({"extra": 1, "product": {"name": "x"}})", "x", false},
        {"second of two members wins", R"({"product": {"name": "a"}, "product": {"name": "b"}})", "b", false},
        {"member of the wrong type", R"({"product": []})", "", false},
        {"nested past the limit", std::string(100, '[') + std::string(100, ']'), "", true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Without this, a warning from one case would still be found by the check of the next.
        m_log.clear();
        fs::remove(record_file());
        if (test.text != "<missing>")
            write_file(record_file(), test.text);
        const Installation loaded = installer::load_installation(record_file());
        // An unset product reads as a default message, so the name is empty both for "{}" and for
        // rejected text; only the log check tells the two apart.
        EXPECT_EQ(loaded.product().name(), test.product);
        EXPECT_EQ(logged("Failed to read installation record"), test.warned);
    }
}

TEST_F(installation_store, saving_replaces_longer_files_and_links_and_creates_folders)
{
    // The test makes none of these folders, so the save has to create them.
    const fs::path nested = at("/new/folder/installation.json");
    installer::save_installation(Installation(), nested);
    EXPECT_EQ(read_file(nested), empty_layout);

    // The old content is 4098 bytes long. A save that wrote over it without cutting it off would
    // leave blanks and the old "{}" after the new record.
    write_file(record_file(), std::string(4096, ' ') + "{}");
    installer::save_installation(Installation(), record_file());
    EXPECT_EQ(read_file(record_file()), empty_layout);

    // A link at the record's name is replaced, never written through.
    const fs::path elsewhere = at("/elsewhere.txt");
    write_file(elsewhere, "keep");
    fs::remove(record_file());
    fs::create_symlink(elsewhere, record_file());
    installer::save_installation(Installation(), record_file());
    EXPECT_EQ(read_file(elsewhere), "keep");
    // Reading follows links, so the content check below would also pass for a record written
    // through the link. This line shows that the name itself was replaced.
    EXPECT_FALSE(fs::is_symlink(record_file()));
    EXPECT_EQ(read_file(record_file()), empty_layout);
}

TEST_F(installation_store, a_record_another_user_planted_is_ignored)
{
    // An empty reason means that the second user is available; otherwise the reason becomes the
    // skip message.
    if (const std::string why = vyro::testing::other_user_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const std::string planted = R"({"uninstaller": {"executable": "/bin/evil"}})";
    const fs::path elsewhere = m_scratch.shared("plants") / "record.json";
    // lchown changes a link itself. With chown the link case would change the owner of the target
    // again and leave the link with its old owner.
    const auto give_to_other_user = [](const fs::path& path) {
        return ::lchown(path.c_str(), vyro::testing::other_uid, vyro::testing::other_gid) == 0;
    };
    struct plant_case {
        std::string name;
        std::function<bool()> plant;
        // Text expected in the log right after the path; empty where the case checks only that the
        // record was not taken.
        std::string reason;
    };
    // What the other user could have left there in a folder they could
    // write (root makes the plants here: the storage folder is root's).
    const std::vector<plant_case> cases = {
        {"file of the other user",
         [&] {
             write_file(record_file(), planted);
             return give_to_other_user(record_file());
         },
         "not a trusted file: owned by uid 65534"},
        {"link to the other user's file",
         [&] {
             write_file(elsewhere, planted);
             return give_to_other_user(elsewhere) && ::symlink(elsewhere.c_str(), record_file().c_str()) == 0 &&
                    give_to_other_user(record_file());
         },
         "a symbolic link"},
        {"the storage folder the other user's",
         [&] {
             write_file(record_file(), planted);
             return give_to_other_user(record_file()) && give_to_other_user(storage());
         },
         ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // A new folder drops the record or link of the case before and belongs to the test process
        // again.
        fs::remove_all(storage());
        fs::create_directories(storage());
        fs::remove(elsewhere);
        m_log.clear();
        // If a plant failed, the load would find no record and the check below would pass for the
        // wrong reason, so the test stops here.
        ASSERT_TRUE(test.plant());
        EXPECT_FALSE(installer::load_installation(record_file()).has_uninstaller());
        if (!test.reason.empty()) {
            EXPECT_TRUE(logged("Ignoring installation record '" + record_file().string() + "': " + test.reason));
        }
    }
    // A root process an elevation started for that user takes the user's
    // record in the user's storage folder.
    fs::remove_all(storage());
    fs::create_directories(storage());
    write_file(record_file(), planted);
    ASSERT_TRUE(give_to_other_user(record_file()) && give_to_other_user(storage()));
    // Files and owners are the same as in the third case above. Only PKEXEC_UID, which names the
    // other user, turns the refusal into a load.
    vyro::testing::scoped_environment pkexec("PKEXEC_UID", std::to_string(vyro::testing::other_uid));
    EXPECT_EQ("/bin/evil", installer::load_installation(record_file()).uninstaller().executable());
}

}  // namespace
}  // namespace vyro::installer::testing
