#include "vyro/pipeline/kelvra_capsule.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "vyro/kit/logger.hpp"

namespace vyro::pipeline {

namespace {

constexpr std::size_t max_piece = 8u << 20;

[[noreturn]] void throw_system(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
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

void write_all(int fd, const std::uint8_t* data, std::size_t size, const std::string& name)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw_system("Failed to write '" + name + "'");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Folders of the depot, opened one component at a time without following
// links; keeps the folder of the last entry open for the next.
class folder_walker {
public:
    folder_walker(int root, const boost::filesystem::path& root_path) : m_root(root), m_root_path(root_path) {}
    ~folder_walker()
    {
        if (m_cached >= 0 && m_cached != m_root)
            ::close(m_cached);
    }

    // The folder that holds `name` (created as needed), as a descriptor
    // owned by the walker.
    int parent_of(const std::string& name)
    {
        const std::size_t slash = name.rfind('/');
        const std::string parent = slash == std::string::npos ? std::string() : name.substr(0, slash);
        if (m_cached >= 0 && parent == m_cached_name)
            return m_cached;
        if (m_root < 0) {
            errno = m_root_errno;
            throw_system("Failed to open depot directory '" + m_root_path.string() + "'");
        }
        if (m_cached >= 0 && m_cached != m_root)
            ::close(m_cached);
        m_cached = -1;

        int current = m_root;
        if (!parent.empty()) {
            for (const auto& part : split(parent)) {
                if (::mkdirat(current, part.c_str(), 0755) != 0 && errno != EEXIST)
                    fail(current, name, "Failed to create folder for '" + name + "'");
                const int next = ::openat(current, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (next < 0) {
                    struct stat st {};
                    if (::fstatat(current, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                        close_and_throw_capsule(current, "Capsule entry '" + name + "' passes through a link!");
                    fail(current, name, "Failed to open folder for '" + name + "'");
                }
                if (current != m_root)
                    ::close(current);
                current = next;
            }
        }
        m_cached = current;
        m_cached_name = parent;
        return current;
    }

    void set_root_error(int error) { m_root_errno = error; }

private:
    [[noreturn]] void fail(int current, const std::string&, const std::string& what)
    {
        const int error = errno;
        if (current != m_root)
            ::close(current);
        errno = error;
        throw_system(what);
    }
    [[noreturn]] void close_and_throw_capsule(int current, const std::string& what)
    {
        if (current != m_root)
            ::close(current);
        throw capsule_exception(what);
    }

    int m_root;
    int m_root_errno = 0;
    boost::filesystem::path m_root_path;
    int m_cached = -1;
    std::string m_cached_name;
};

struct fd_guard {
    int fd = -1;
    ~fd_guard()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

void unpack_entries(kelvra_capsule& capsule, const boost::filesystem::path& folder, std::vector<std::string>& files)
{
    fd_guard root;
    root.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    folder_walker walker(root.fd, folder);
    if (root.fd < 0)
        walker.set_root_error(errno);

    capsule.open();
    capsule.verify_header();
    capsule.read_header();
    const std::vector<file_entry> entries = capsule.files();

    // One buffer of at most 8 MiB for every entry; never zero-filled.
    std::unique_ptr<std::uint8_t[]> piece;
    std::size_t piece_size = 0;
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
        const int parent = walker.parent_of(entry.name);
        const std::string leaf = split(entry.name).back();
        const std::string path = (folder / entry.name).string();
        std::uint32_t size = capsule.read_size();

        if (!entry.link.empty()) {
            if (!link_stays_inside(entry.name, entry.link))
                throw capsule_exception("Capsule link '" + entry.name + "' points outside the depot folder: '" +
                                        entry.link + "'!");
            VYRO_LOG_INFO("pipeline", "Creating symbolic link for '%s' to '%s'\n", path.c_str(), entry.link.c_str());
            // Something already at the path stays, as the earlier unpacking left it.
            if (::symlinkat(entry.link.c_str(), parent, leaf.c_str()) != 0 && errno != EEXIST)
                VYRO_LOG_WARNING("pipeline", "Failed to create symbolic link '%s': %s\n", path.c_str(),
                                 std::strerror(errno));
            continue;
        }

        // A new file every time: never write through a link or into a file
        // that another name shares.
        if (::unlinkat(parent, leaf.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR)
            throw_system("Failed to replace '" + path + "'");
        fd_guard out;
        out.fd = ::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out.fd < 0)
            throw_system("Failed to create '" + path + "'");
        while (size > 0) {
            const std::size_t n = std::min<std::size_t>(size, max_piece);
            if (n > piece_size) {
                piece.reset();
                piece.reset(new std::uint8_t[n]);
                piece_size = n;
            }
            capsule.read_into(piece.get(), n);
            write_all(out.fd, piece.get(), n, path);
            size -= static_cast<std::uint32_t>(n);
        }
        // File-type bits some capsules carry (0100644) are dropped.
        const mode_t mode = static_cast<mode_t>(entry.mode) & 0777;
        if (::fchmod(out.fd, mode) != 0)
            VYRO_LOG_WARNING("pipeline", "Failed to set mode %o on '%s'\n", static_cast<unsigned>(mode), path.c_str());
        const int fd = out.fd;
        out.fd = -1;
        if (::close(fd) != 0)
            throw_system("Failed to write '" + path + "'");
    }
    capsule.close();
}

}  // namespace

kelvra_capsule::kelvra_capsule(boost::filesystem::path path) : m_path(std::move(path)) {}

kelvra_capsule::~kelvra_capsule() { close(); }

void kelvra_capsule::open()
{
    close();
    m_file = std::fopen(m_path.c_str(), "rb");
    if (m_file == nullptr) {
        VYRO_LOG_ERROR("pipeline", "Failed to open '%s': %s\n", m_path.c_str(), std::strerror(errno));
        throw capsule_exception("Failed to open capsule!");
    }
    // Many small entries: read ahead in larger pieces.
    std::setvbuf(m_file, nullptr, _IOFBF, 1 << 18);
}

void kelvra_capsule::verify_header()
{
    if (read_size() != magic)
        throw capsule_exception("Capsule magic header mismatch!");
}

std::uint32_t kelvra_capsule::read_size()
{
    std::uint8_t b[4];
    if (m_file == nullptr || std::fread(b, 1, 4, m_file) != 4)
        throw capsule_exception("Failed to read_size() from capsule!");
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
    if (size != 0 && (m_file == nullptr || std::fread(out, 1, size, m_file) != size))
        throw capsule_exception("Failed to read_at_least() from capsule!");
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
    if (m_file != nullptr) {
        std::fclose(m_file);
        m_file = nullptr;
    }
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
    boost::system::error_code ec;
    boost::filesystem::create_directories(folder, ec);
    if (ec)
        VYRO_LOG_ERROR("pipeline", "Failed to create depot directory '%s' with %d\n", folder.c_str(), ec.value());

    kelvra_capsule reader(capsule);
    try {
        unpack_entries(reader, folder, files);
    } catch (const capsule_exception& e) {
        reader.close();
        VYRO_LOG_ERROR("pipeline", "Something went wrong while unpacking: '%s'\n", e.what());
        if (report)
            report(e);
        boost::filesystem::remove_all(folder);
        throw;
    }
}

}  // namespace vyro::pipeline
