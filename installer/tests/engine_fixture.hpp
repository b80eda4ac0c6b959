#pragma once
// A scratch file-system root for engine tests: VYRO_FS_ROOT points at a
// fresh folder the second test user (uid 65534) can reach, with the shared
// updater storage folder as the pipeline makes it (this user's, 0755, in a
// "/Users/Shared" every user can write); depots made by hand; a fake source
// of builds; captured log entries. No elevation names an invoking user, so
// the trust rule trusts root (and this user) alone.

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "vyro/installer/build_source.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/log_capture.hpp"
#include "vyro/testing/scratch.hpp"

namespace vyro::installer::testing {

namespace fs = boost::filesystem;
using vyro::protocol::updates::Depository;
using vyro::protocol::updates::Depot;

using vyro::testing::read_file;
using vyro::testing::write_file;

class fake_builds : public build_source {
public:
    Depository next_depository() override { return m_next; }
    Depository current_depository() override { return m_current; }
    void promote_build() override
    {
        ++m_promotions;
        m_current = m_next;
        m_next.Clear();
    }

    Depository m_next;
    Depository m_current;
    int m_promotions = 0;
};

class engine_root : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_root);
        m_fs_root.set(m_root.string());
        m_pkexec_uid.unset();
        m_sudo_uid.unset();
        fs::create_directories(storage() / "depots");
        for (fs::path p = storage() / "depots"; p != m_root; p = p.parent_path())
            ::chmod(p.c_str(), 0755);
        ::chmod(at("/Users/Shared").c_str(), 01777);
    }

    // A fixed absolute path of the product under the scratch root.
    fs::path at(const std::string& absolute) const { return m_root / absolute.substr(1); }
    fs::path storage() const { return at("/Users/Shared/QUARVO"); }
    fs::path record_file() const { return storage() / "installation.json"; }

    // A folder every user can write (no sticky bit), as the storage folder is.
    fs::path shared_folder(const std::string& absolute) const { return m_scratch.shared("root" + absolute); }

    // A PRESENT depot of build `build`: its files (relative name -> content)
    // and, unless empty, "manifest.json" with `manifest`, all listed in the
    // depot's file list.
    Depot make_depot(const std::string& build, const std::string& name, const std::string& manifest,
                     const std::map<std::string, std::string>& files = {}) const
    {
        const fs::path folder = storage() / "depots" / build / name;
        fs::create_directories(folder);
        Depot depot;
        depot.set_name(name);
        depot.set_state(Depot::PRESENT);
        depot.set_local_folder(folder.string());
        for (const auto& [relative, content] : files) {
            write_file(folder / relative, content);
            depot.add_files(relative);
        }
        if (!manifest.empty()) {
            write_file(folder / "manifest.json", manifest);
            depot.add_files("manifest.json");
        }
        return depot;
    }

    bool logged(const std::string& text) const { return m_log.contains(text); }

    // The root is a folder inside the scratch folder: tests plant what must
    // stay out of the engine's reach beside it.
    const vyro::testing::scratch_folder m_scratch{"vyro-engine"};
    const fs::path m_root = m_scratch.path() / "root";
    vyro::testing::scoped_environment m_fs_root{"VYRO_FS_ROOT"};
    vyro::testing::scoped_environment m_pkexec_uid{"PKEXEC_UID"};
    vyro::testing::scoped_environment m_sudo_uid{"SUDO_UID"};
    vyro::testing::log_capture m_log{vyro::testing::log_capture::keep_level};
};

}  // namespace vyro::installer::testing
