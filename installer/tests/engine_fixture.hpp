#pragma once
// A scratch file-system root for engine tests: VYRO_FS_ROOT points at a
// fresh folder the second test user (uid 65534) can reach, with the shared
// updater storage folder writable by every user as in the product; depots
// made by hand; a fake source of builds; captured log entries.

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
#include "vyro/kit/testing/other_user.hpp"

namespace vyro::installer::testing {

namespace fs = boost::filesystem;
using vyro::protocol::updates::Depository;
using vyro::protocol::updates::Depot;

inline std::string read_text(const fs::path& file)
{
    std::ifstream in(file.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_text(const fs::path& file, const std::string& text, unsigned mode = 0644)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file.string(), std::ios::binary | std::ios::trunc) << text;
    ::chmod(file.c_str(), mode);
}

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
        ASSERT_TRUE(m_scratch.ok());
        if (const char* old = std::getenv("VYRO_FS_ROOT"))
            m_old_root = old;
        m_root = fs::path(m_scratch.path()) / "root";
        fs::create_directories(m_root);
        ::setenv("VYRO_FS_ROOT", m_root.c_str(), 1);
        shared_folder("/Users/Shared/QUARVO");
        shared_folder("/Users/Shared/QUARVO/depots");
        m_sink = std::make_shared<vyro::kit::capture_sink>();
        vyro::kit::logger_manager::instance().add_sink(m_sink);
    }
    void TearDown() override
    {
        vyro::kit::logger_manager::instance().remove_sink(m_sink);
        if (m_old_root)
            ::setenv("VYRO_FS_ROOT", m_old_root->c_str(), 1);
        else
            ::unsetenv("VYRO_FS_ROOT");
    }

    // A fixed absolute path of the product under the scratch root.
    fs::path at(const std::string& absolute) const { return m_root / absolute.substr(1); }
    fs::path storage() const { return at("/Users/Shared/QUARVO"); }
    fs::path record_file() const { return storage() / "installation.json"; }

    // A folder every user can write (no sticky bit), as the storage folder is.
    fs::path shared_folder(const std::string& absolute) const
    {
        const fs::path folder = at(absolute);
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0777);
        return folder;
    }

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
            write_text(folder / relative, content);
            depot.add_files(relative);
        }
        if (!manifest.empty()) {
            write_text(folder / "manifest.json", manifest);
            depot.add_files("manifest.json");
        }
        return depot;
    }

    bool logged(const std::string& text) const { return m_sink->contains(text); }

    vyro::kit::testing::shared_scratch m_scratch;
    fs::path m_root;
    std::optional<std::string> m_old_root;
    std::shared_ptr<vyro::kit::capture_sink> m_sink;
};

}  // namespace vyro::installer::testing
