// Files and folders of a depot: copied from the depot's folder to their
// destinations and recorded.

#include <algorithm>
#include <cerrno>
#include <functional>

#include <sys/stat.h>

#include "depot_links.hpp"
#include "path_rules.hpp"
#include "trusted_source.hpp"
#include "vyro/installer/installer.hpp"
#include "vyro/kit/directory.hpp"
#include "vyro/kit/fs_root.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/names.hpp"
#include "vyro/kit/unique_fd.hpp"
#include "vyro/util/crypto.hpp"

namespace vyro::installer {

namespace {

using kind_t = vyro::kit::entry_info::kind_t;

std::string root_prefix(const std::string& root)
{
    std::string text = root;
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

// What is below `relative` in the depot folder (the entry itself when it is
// not a folder), as names relative to the depot folder, sorted within each
// folder; folders are walked, never returned. Every folder on the way must
// be a trusted folder: one that is not is logged and makes `ok` false.
struct source_entry {
    std::string name;
    kind_t kind;
};

std::vector<source_entry> collect_sources(const vyro::kit::directory& depot, const std::string& relative, bool& ok)
{
    std::vector<source_entry> found;
    std::vector<std::string> pending{relative};
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        std::error_code ec;
        const auto info = depot.info(name, ec);
        if (ec) {
            VYRO_LOG_ERROR("installer", "Cannot read %s/%s: %s\n", depot.path().c_str(), name.c_str(),
                           ec.message().c_str());
            ok = false;
            continue;
        }
        if (info.kind == kind_t::missing)
            continue;
        if (info.kind != kind_t::folder) {
            found.push_back({name, info.kind});
            continue;
        }
        std::string problem;
        const auto folder = detail::find_checked_folder(depot, name, ec, problem);
        auto names = folder ? folder.list(ec) : std::vector<std::string>();
        if (!folder || ec) {
            VYRO_LOG_ERROR("installer", "Refusing %s/%s: %s\n", depot.path().c_str(), name.c_str(),
                           (problem.empty() ? ec.message() : problem).c_str());
            ok = false;
            continue;
        }
        std::sort(names.rbegin(), names.rend());
        for (const auto& entry : names)
            pending.push_back(name + "/" + entry);
    }
    return found;
}

// The folder that holds the target, created as needed below the longest
// folder that exists. Calls `created` with the path of each folder it made.
template <typename created_t>
vyro::kit::directory open_target_folder(const std::string& root, const std::vector<std::string>& parts,
                                        created_t created, std::error_code& ec)
{
    const std::string prefix = root_prefix(root);
    const std::size_t folders = parts.size() - 1;
    std::size_t existing = folders;
    vyro::kit::directory folder;
    for (;;) {
        const std::string path = prefix + "/" + detail::join_relative(parts, 0, existing);
        folder = vyro::kit::directory::open(existing == 0 ? (prefix.empty() ? "/" : prefix) : path, ec);
        if (folder)
            break;
        if ((ec.value() != ENOENT && ec.value() != ENOTDIR) || existing == 0)
            return {};
        --existing;
    }
    for (std::size_t i = existing; i < folders; ++i) {
        const auto info = folder.info(parts[i], ec);
        if (ec)
            return {};
        auto next = folder.create_folder(parts[i], 0755, ec);
        if (!next)
            return {};
        if (info.kind == kind_t::missing)
            created(prefix + "/" + detail::join_relative(parts, 0, i + 1));
        folder = std::move(next);
    }
    return folder;
}

// Copies one regular file of the depot, a trusted file reached through
// trusted folders, into a new file; removes what it wrote on failure. The
// digest of the bytes written, or false with `ec` set and `problem` naming
// what the depot is to blame for (empty when the target side failed).
bool copy_file(const vyro::kit::directory& depot, const std::string& source, const vyro::kit::directory& folder,
               const std::string& leaf, std::string& digest, std::error_code& ec, std::string& problem)
{
    vyro::kit::unique_fd in = detail::open_checked_file(depot, source, ec, problem);
    if (!in)
        return false;
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) {
        ec = std::error_code(errno, std::generic_category());
        return false;
    }
    vyro::kit::unique_fd out = folder.create_file(leaf, info.st_mode & 0777, ec);
    if (!out)
        return false;
    vyro::util::crypto::sha256_hasher hasher;
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const std::size_t got = vyro::kit::read_full(in.get(), buffer, sizeof buffer, ec);
        if (ec || (got > 0 && !vyro::kit::write_all(out.get(), buffer, got, ec))) {
            ok = false;
            break;
        }
        hasher.update(buffer, got);
        if (got < sizeof buffer)
            break;
    }
    if (ok && !out.close(ec))
        ok = false;
    if (!ok) {
        std::error_code ignored;
        out.reset();
        folder.remove(leaf, ignored);
        return false;
    }
    digest = hasher.finish_hex();
    return true;
}

// Where one file entry of the plan installs to: the depot it copies from
// and its destination below the file-system root, split into components
// (a destination with an extension, other than ".app", is the one target
// file; any other is the folder the sources go into). The trackers record
// what was made.
struct entry_target {
    entry_target(const vyro::kit::directory& depot, const std::string& folder, const std::string& fs_root)
        : depot_dir(depot), depot_folder(folder), root(fs_root)
    {
    }

    const vyro::kit::directory& depot_dir;
    const std::string& depot_folder;
    const std::string& root;
    std::string dest;
    std::vector<std::string> dest_parts;
    bool single_target = false;
    std::function<void(const std::string&)> track_folder;
    std::function<void(const std::string&, const std::string&)> track_file;
};

// Whether the file entry installs anything: both names given, its tag set,
// its group chosen, its source a relative name inside the depot (else `ok`
// false) and its destination inside the root. Fills the source's parts and
// the target's destination.
bool resolve_entry(const vyro::protocol::installer::Installer::File& file, const vyro::protocol::updates::Depot& depot,
                   const tag_dictionary& tags, const std::vector<std::string>& file_groups,
                   std::vector<std::string>& source_parts, entry_target& target, bool& ok)
{
    if (file.source().empty() || file.destination().empty()) {
        VYRO_LOG_ERROR("installer", "%s", "A file has no source and/or install destination\n");
        return false;
    }
    const std::string tag = detail::last_brace_group(file.destination());
    if (!tag.empty()) {
        const auto value = tags.find(tag);
        if (value == tags.end() || value->second.empty())
            return false;
    }
    if (!file.file_group().empty() &&
        std::find(file_groups.begin(), file_groups.end(), file.file_group()) == file_groups.end())
        return false;
    if (!detail::split_relative(file.source(), source_parts)) {
        VYRO_LOG_ERROR("installer", "Refusing source '%s' of depot %s: not a relative name inside the depot\n",
                       file.source().c_str(), depot.name().c_str());
        ok = false;
        return false;
    }
    target.dest = format_path(file.destination(), target.depot_folder, tags).string();
    if (!detail::split_below_root(target.dest, target.root, target.dest_parts)) {
        VYRO_LOG_ERROR("installer", "Refusing destination '%s': not an absolute path inside %s\n", target.dest.c_str(),
                       target.root.c_str());
        return false;
    }
    const boost::filesystem::path dest_path(target.dest);
    target.single_target = dest_path.has_extension() && dest_path.extension() != ".app";
    return true;
}

// The text of a link of the depot, when following it never leaves the
// depot; false (logged) otherwise.
bool read_contained_link(const vyro::kit::directory& depot_dir, const std::string& name, const std::string& shown,
                         std::string& text)
{
    std::error_code ec;
    text = depot_dir.read_link(name, ec);
    if (!ec && detail::link_stays_inside(depot_dir, name, text))
        return true;
    VYRO_LOG_ERROR("installer", "Refusing link %s -> %s: it leads outside the depot\n", shown.c_str(), text.c_str());
    return false;
}

// Copies one source of a file entry to its place: a file by content, a link
// as a link with the same text. False when the source is refused (which
// fails the depot); true when it was installed or skipped for a reason that
// does not (a destination that is the root, a copy error).
bool install_source(const entry_target& t, const source_entry& source)
{
    const std::string shown_source = t.depot_folder + "/" + source.name;
    VYRO_LOG_INFO("installer", "Checking... %s\n", shown_source.c_str());
    VYRO_LOG_INFO("installer", "Installing %s\n", shown_source.c_str());
    if (!vyro::kit::is_valid_utf8(source.name)) {
        VYRO_LOG_ERROR("installer", "Refusing %s: not valid UTF-8\n", shown_source.c_str());
        return false;
    }
    std::string link_text;
    if (source.kind == kind_t::link && !read_contained_link(t.depot_dir, source.name, shown_source, link_text))
        return false;
    std::vector<std::string> target_parts = t.dest_parts;
    if (!t.single_target) {
        std::vector<std::string> relative;
        detail::split_relative(source.name, relative);
        target_parts.insert(target_parts.end(), relative.begin(), relative.end());
    }
    if (target_parts.empty()) {
        VYRO_LOG_ERROR("installer", "Refusing destination '%s': it is the root itself\n", t.dest.c_str());
        return true;
    }
    const std::string target = root_prefix(t.root) + "/" + detail::join_relative(target_parts, 0, target_parts.size());
    VYRO_LOG_INFO("installer", "Creating the directory tree required for: %s\n", target.c_str());
    std::error_code ec;
    const auto folder = open_target_folder(t.root, target_parts, t.track_folder, ec);
    if (!folder) {
        VYRO_LOG_WARNING("installer", "Directory creation error: %s\n", ec.message().c_str());
        VYRO_LOG_ERROR("installer", "Copy error %s\n", ec.message().c_str());
        return true;
    }
    VYRO_LOG_INFO("installer", "Copying %s => %s\n", shown_source.c_str(), target.c_str());
    std::string digest;
    std::string problem;
    bool copied = false;
    if (source.kind == kind_t::link)
        copied = folder.create_link(target_parts.back(), link_text, ec);
    else if (source.kind == kind_t::file)
        copied = copy_file(t.depot_dir, source.name, folder, target_parts.back(), digest, ec, problem);
    else
        ec = std::error_code(ENOTSUP, std::generic_category());
    if (!copied) {
        if (!problem.empty()) {
            VYRO_LOG_ERROR("installer", "Refusing %s: %s\n", shown_source.c_str(), problem.c_str());
            return false;
        }
        VYRO_LOG_ERROR("installer", "Copy error %s\n", (target + ": " + ec.message()).c_str());
        return true;
    }
    t.track_file(target, digest);
    return true;
}

}  // namespace

bool installer::_install_files(const vyro::protocol::updates::Depot& depot,
                               const vyro::protocol::installer::Installer& plan, const tag_dictionary& tags,
                               const std::vector<std::string>& file_groups)
{
    const std::string root = vyro::kit::fs_root().string();
    const std::string& depot_folder = depot.local_folder();
    vyro::kit::directory depot_dir;
    bool opened = false;
    bool ok = true;
    for (const auto& file : plan.files()) {
        std::vector<std::string> source_parts;
        entry_target target(depot_dir, depot_folder, root);
        if (!resolve_entry(file, depot, tags, file_groups, source_parts, target, ok))
            continue;
        // The depot's folder, once, from the storage folder down.
        if (!opened) {
            opened = true;
            std::error_code ec;
            std::string problem;
            depot_dir = detail::open_depot_folder(depot_folder, ec, problem);
            if (!depot_dir)
                VYRO_LOG_ERROR("installer", "Cannot open depot folder %s: %s\n", depot_folder.c_str(), problem.c_str());
        }
        if (!depot_dir) {
            ok = false;
            break;
        }
        target.track_folder = [&](const std::string& created) {
            if (!file.disable_folder_tracking())
                _track_folder(created);
        };
        target.track_file = [&](const std::string& path, const std::string& digest) {
            _track_file(path, digest, file.register_library());
        };
        for (const auto& source :
             collect_sources(depot_dir, detail::join_relative(source_parts, 0, source_parts.size()), ok))
            ok = install_source(target, source) && ok;
    }
    return ok;
}

void installer::_track_file(const std::string& path, const std::string& sha256, bool register_library)
{
    for (auto& entry : *m_installation.mutable_files()) {
        if (entry.path() == path) {
            entry.set_sha256(sha256);
            entry.set_register_library(register_library);
            return;
        }
    }
    auto* entry = m_installation.add_files();
    entry->set_path(path);
    entry->set_sha256(sha256);
    entry->set_register_library(register_library);
}

void installer::_track_folder(const std::string& path)
{
    for (const auto& entry : m_installation.folders())
        if (entry.path() == path)
            return;
    m_installation.add_folders()->set_path(path);
}

}  // namespace vyro::installer
