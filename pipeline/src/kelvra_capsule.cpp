#include "vyro/pipeline/kelvra_capsule.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <unordered_map>

#include "vyro/kit/directory.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/unique_fd.hpp"

#include "file_copies.hpp"

namespace vyro::pipeline {

namespace {

// How much the unpacking reads ahead of the entry it is at: the sizes and
// names it needs, and the contents of the smallest files with them.
constexpr std::size_t unpack_read_ahead = 64u << 10;
// Each copying thread's buffer: small enough to stay in the core's cache
// between the read from the capsule and the write into the file.
constexpr std::size_t copy_buffer_size = 256u << 10;

[[noreturn]] void throw_system(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// Reads up to `size` bytes at `offset` (by position: the reader keeps its
// own offset). Fewer bytes only at the end of the file or on a read error,
// which the caller then reports as a short capsule.
std::size_t read_at(int fd, std::uint8_t* out, std::size_t size, std::uint64_t offset)
{
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::vector<std::string> split(const std::string& path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash - start));
        if (slash == std::string::npos)
            return parts;
        start = slash + 1;
    }
}

bool is_plain_component(const std::string& part)
{
    return !part.empty() && part != "." && part != ".." && part.find('/') == std::string::npos &&
           part.find('\0') == std::string::npos;
}

// A relative path of plain components.
bool is_safe_entry_name(const std::string& name)
{
    if (name.empty() || name[0] == '/')
        return false;
    for (const auto& part : split(name))
        if (!is_plain_component(part))
            return false;
    return true;
}

// Whether a link at `entry_name` whose target is `target` resolves inside
// the folder. Leading ".." components climb the link's own (real) folders;
// ".." after a name is refused, since that name may itself be a link. With
// every link checked this way, no chain of links leaves the folder.
bool link_stays_inside(const std::string& entry_name, const std::string& target)
{
    if (target[0] == '/' || target.find('\0') != std::string::npos)
        return false;
    std::size_t depth = split(entry_name).size() - 1;
    bool named = false;
    for (const auto& part : split(target)) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (named || depth == 0)
                return false;
            --depth;
        } else {
            named = true;
        }
    }
    return true;
}

// Folders of the depot, opened one component at a time without following
// links. The folders reached so far stay open (up to `max_open`), so that an
// entry below one of them starts there instead of walking again from the
// depot folder.
class folder_walker {
public:
    static constexpr std::size_t max_open = 64;

    folder_walker(const vyro::kit::directory& root, const boost::filesystem::path& root_path)
        : m_root(root), m_root_path(root_path)
    {
    }

    // The folder that holds `name`, created as needed.
    const vyro::kit::directory& parent_of(const std::string& name)
    {
        if (!m_root) {
            errno = m_root_errno;
            throw_system("Failed to open depot directory '" + m_root_path.string() + "'");
        }
        const std::size_t slash = name.rfind('/');
        if (slash == std::string::npos)
            return m_root;
        const std::string parent = name.substr(0, slash);
        const auto found = m_open.find(parent);
        if (found != m_open.end())
            return found->second;

        // Start at the nearest folder above that is open already, else at the
        // depot folder, and keep each folder opened on the way.
        std::size_t start = 0;  // length of the part already open
        for (std::size_t cut = slash; cut != std::string::npos && cut > 0; cut = parent.rfind('/', cut - 1)) {
            if (cut < parent.size() && m_open.count(parent.substr(0, cut)) != 0) {
                start = cut;
                break;
            }
        }
        std::vector<std::string> parts = split(parent.substr(start == 0 ? 0 : start + 1));
        if (m_open.size() + parts.size() > max_open) {
            m_open.clear();
            start = 0;
            // A very deep folder is walked in one go and kept alone.
            parts = split(parent);
            if (parts.size() > max_open)
                parts = {parent};
        }
        const vyro::kit::directory* current = start == 0 ? &m_root : &m_open.at(parent.substr(0, start));
        std::string reached = start == 0 ? std::string() : parent.substr(0, start);
        for (const auto& part : parts) {
            std::error_code ec;
            vyro::kit::directory folder = current->create_folder(part, 0755, ec);
            if (!folder) {
                if (ec.value() == ELOOP)
                    throw capsule_exception("Capsule entry '" + name + "' passes through a link!");
                errno = ec.value();
                throw_system("Failed to create folder for '" + name + "'");
            }
            reached = reached.empty() ? part : reached + "/" + part;
            current = &m_open.emplace(reached, std::move(folder)).first->second;
        }
        return *current;
    }

    void set_root_error(int error) { m_root_errno = error; }

private:
    const vyro::kit::directory& m_root;
    int m_root_errno = 0;
    boost::filesystem::path m_root_path;
    std::unordered_map<std::string, vyro::kit::directory> m_open;
};

void unpack_entries(kelvra_capsule& capsule, const vyro::kit::directory& root, const boost::filesystem::path& folder,
                    int root_error, std::vector<std::string>& files)
{
    folder_walker walker(root, folder);
    walker.set_root_error(root_error);

    capsule.open();
    capsule.verify_header();
    capsule.read_header();
    const std::vector<file_entry> entries = capsule.files();

    // Contents are copied on threads of their own, each straight from the
    // capsule into its file, while this thread reads the sizes, checks the
    // names and creates the files and folders, in capsule order. It reads
    // little ahead, since it passes over the contents.
    capsule.set_read_ahead(unpack_read_ahead);
    file_copies copies(capsule.native_handle(), file_copies::default_threads(), copy_buffer_size);

    for (const auto& entry : entries) {
        VYRO_LOG_DEBUG("pipeline", "Unpacking '%s'\n", entry.name.c_str());
        files.push_back(entry.name);
        if (!is_safe_entry_name(entry.name))
            throw capsule_exception("Capsule entry name '" + entry.name + "' leaves the depot folder!");
        // Depots are installed with administrator rights: no set-id or sticky files.
        if (entry.link.empty() && (static_cast<std::uint32_t>(entry.mode) & 07000) != 0) {
            char mode[16];
            std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(entry.mode) & 07777u);
            throw capsule_exception("Capsule entry '" + entry.name + "' asks for special mode bits " + mode + "!");
        }
        const vyro::kit::directory& parent = walker.parent_of(entry.name);
        const std::string leaf = split(entry.name).back();
        const std::string path = (folder / entry.name).string();
        std::uint32_t size = capsule.read_size();

        if (!entry.link.empty()) {
            if (!link_stays_inside(entry.name, entry.link))
                throw capsule_exception("Capsule link '" + entry.name + "' points outside the depot folder: '" +
                                        entry.link + "'!");
            VYRO_LOG_INFO("pipeline", "Creating symbolic link for '%s' to '%s'\n", path.c_str(), entry.link.c_str());
            // Something already at the path stays, as the earlier unpacking left it.
            if (::symlinkat(entry.link.c_str(), parent.native_handle(), leaf.c_str()) != 0 && errno != EEXIST)
                VYRO_LOG_WARNING("pipeline", "Failed to create symbolic link '%s': %s\n", path.c_str(),
                                 std::strerror(errno));
            continue;
        }

        // A new file every time: never write through a link or into a file
        // that another name shares. A folder in the way stays and fails the
        // creation. File-type bits some capsules carry (0100644) are dropped;
        // the kit clears group and world write when we are root.
        const unsigned mode = static_cast<unsigned>(entry.mode) & 0777u;
        std::error_code ec;
        vyro::kit::unique_fd out = parent.create_file(leaf, mode, ec);
        if (!out && ec.value() == EEXIST) {
            const vyro::kit::entry_info existing = parent.info(leaf, ec);
            if (!ec && existing.kind != vyro::kit::entry_info::kind_t::folder)
                parent.remove(leaf, ec);
            if (ec) {
                errno = ec.value();
                throw_system("Failed to replace '" + path + "'");
            }
            out = parent.create_file(leaf, mode, ec);
        }
        if (!out) {
            errno = ec.value();
            throw_system("Failed to create '" + path + "'");
        }
        const std::uint64_t offset = capsule.skip(size);
        copies.copy(std::move(out), offset, size, "Failed to write '" + path + "'");
    }
    copies.finish();
    capsule.close();
}

}  // namespace

kelvra_capsule::kelvra_capsule(boost::filesystem::path path) : m_path(std::move(path)) {}

kelvra_capsule::~kelvra_capsule() { close(); }

void kelvra_capsule::open()
{
    close();
    std::error_code ec;
    vyro::kit::unique_fd fd = vyro::kit::open_file_for_read(m_path.string(), ec);
    if (!fd) {
        VYRO_LOG_ERROR("pipeline", "Failed to open '%s': %s\n", m_path.c_str(), ec.message().c_str());
        throw capsule_exception("Failed to open capsule!");
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        VYRO_LOG_ERROR("pipeline", "Failed to open '%s': %s\n", m_path.c_str(), std::strerror(errno));
        throw capsule_exception("Failed to open capsule!");
    }
    if (!m_buffer)
        m_buffer.reset(new std::uint8_t[buffer_size]);
    m_size = static_cast<std::uint64_t>(st.st_size);
    m_fd = fd.release();
    m_offset = 0;
    m_begin = m_end = 0;
}

void kelvra_capsule::verify_header()
{
    if (read_size() != magic)
        throw capsule_exception("Capsule magic header mismatch!");
}

bool kelvra_capsule::fill()
{
    const std::size_t n = read_at(m_fd, m_buffer.get(), m_read_ahead, m_offset);
    m_begin = 0;
    m_end = n;
    m_offset += n;
    return n != 0;
}

std::uint32_t kelvra_capsule::read_size()
{
    std::uint8_t b[4];
    try {
        read_into(b, 4);
    } catch (const capsule_exception&) {
        throw capsule_exception("Failed to read_size() from capsule!");
    }
    return std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) | (std::uint32_t(b[3]) << 24);
}

buffer kelvra_capsule::read_at_least(std::size_t size)
{
    buffer out;
    read_into(out, size);
    return out;
}

void kelvra_capsule::read_into(buffer& out, std::size_t size)
{
    out.resize(size);
    read_into(out.data(), size);
}

void kelvra_capsule::read_into(std::uint8_t* out, std::size_t size)
{
    if (size == 0)
        return;
    if (m_fd < 0)
        throw capsule_exception("Failed to read_at_least() from capsule!");
    for (;;) {
        const std::size_t n = std::min(size, m_end - m_begin);
        std::memcpy(out, m_buffer.get() + m_begin, n);
        m_begin += n;
        out += n;
        size -= n;
        if (size == 0)
            return;
        if (size >= buffer_size) {
            // Large pieces go straight into the caller's memory.
            const std::size_t got = read_at(m_fd, out, size, m_offset);
            m_offset += got;
            if (got != size)
                throw capsule_exception("Failed to read_at_least() from capsule!");
            return;
        }
        if (!fill())
            throw capsule_exception("Failed to read_at_least() from capsule!");
    }
}

std::uint64_t kelvra_capsule::skip(std::uint64_t size)
{
    if (m_fd < 0)
        throw capsule_exception("Failed to read_at_least() from capsule!");
    const std::size_t buffered = m_end - m_begin;
    const std::uint64_t start = m_offset - buffered;
    if (size <= buffered) {
        m_begin += static_cast<std::size_t>(size);
        return start;
    }
    if (start > m_size || size > m_size - start)
        throw capsule_exception("Failed to read_at_least() from capsule!");
    m_begin = m_end = 0;
    m_offset = start + size;
    return start;
}

void kelvra_capsule::set_read_ahead(std::size_t bytes)
{
    m_read_ahead = std::clamp<std::size_t>(bytes, 1, buffer_size);
}

void kelvra_capsule::read_header()
{
    const std::uint32_t size = read_size();
    if (size > max_header_size)
        throw capsule_exception("Capsule header of " + std::to_string(size) + " bytes exceeds the limit of " +
                                std::to_string(max_header_size) + " bytes!");
    const buffer text = read_at_least(size);
    m_header = nlohmann::json::parse(text.begin(), text.end());
}

std::vector<file_entry> kelvra_capsule::files() const
{
    std::vector<file_entry> entries;
    for (const auto& item : m_header.at("files")) {
        file_entry entry;
        entry.name = item.at("name").get<std::string>();
        entry.mode = item.at("mode").get<std::int32_t>();
        if (item.contains("link"))
            entry.link = item.at("link").get<std::string>();
        entries.push_back(std::move(entry));
    }
    return entries;
}

void kelvra_capsule::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_begin = m_end = 0;
}

boost::filesystem::path depot_folder(const boost::filesystem::path& storage_directory, const std::string& build_id,
                                     const std::string& depot_name)
{
    if (!is_plain_component(build_id))
        throw capsule_exception("Invalid build id '" + build_id + "'!");
    if (!is_plain_component(depot_name))
        throw capsule_exception("Invalid depot name '" + depot_name + "'!");
    return storage_directory / "depots" / build_id / depot_name;
}

void unpack_capsule(const boost::filesystem::path& capsule, const boost::filesystem::path& folder,
                    std::vector<std::string>& files, const std::function<void(const capsule_exception&)>& report)
{
    // The folder is reached without following a link another user could
    // have planted on the way (see vyro::kit::directory), and is later
    // removed through the folder that holds it, never by its path again.
    const boost::filesystem::path parent_path = folder.has_parent_path() ? folder.parent_path() : ".";
    const std::string leaf = folder.filename().string();
    std::error_code ec;
    const vyro::kit::directory parent = vyro::kit::directory::create(parent_path.string(), 0755, ec);
    vyro::kit::directory root;
    if (parent)
        root = parent.create_folder(leaf, 0755, ec);
    if (!root)
        VYRO_LOG_ERROR("pipeline", "Failed to create depot directory '%s' with %d\n", folder.c_str(), ec.value());

    kelvra_capsule reader(capsule);
    try {
        unpack_entries(reader, root, folder, ec.value(), files);
    } catch (const capsule_exception& e) {
        reader.close();
        VYRO_LOG_ERROR("pipeline", "Something went wrong while unpacking: '%s'\n", e.what());
        if (report)
            report(e);
        if (parent && !parent.remove_all(leaf, ec) && ec)
            throw std::system_error(ec, "Failed to remove depot directory '" + folder.string() + "'");
        throw;
    }
}

}  // namespace vyro::pipeline
