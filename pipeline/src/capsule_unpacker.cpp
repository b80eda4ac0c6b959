#include "capsule_unpacker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unordered_map>

#include "file_writers.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/kit/names.hpp"
#include "vyro/pipeline/kelvra_capsule.hpp"
#include "vyro/util/capsule_format.hpp"

namespace vyro::pipeline {

namespace {

[[noreturn]] void throw_system(int error, const std::string& what)
{
    throw std::system_error(error, std::generic_category(), what);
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

// A relative path of plain components.
bool is_safe_entry_name(const std::string& name)
{
    if (name.empty() || name[0] == '/')
        return false;
    for (const auto& part : split(name))
        if (!vyro::kit::is_one_path_component(part))
            return false;
    return true;
}

std::uint32_t le32(const std::uint8_t* b)
{
    return std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) | (std::uint32_t(b[3]) << 24);
}

// Folders of the depot, opened one component at a time without following
// links. The folders reached so far stay open (up to `max_open`), so that an
// entry below one of them starts there instead of walking again from the
// depot folder.
class folder_walker {
public:
    static constexpr std::size_t max_open = 64;

    explicit folder_walker(const vyro::kit::directory& root) : m_root(root) {}

    // The folder that holds `name`, created as needed.
    const vyro::kit::directory& parent_of(const std::string& name)
    {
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
                throw_system(ec.value(), "Failed to create folder for '" + name + "'");
            }
            reached = reached.empty() ? part : reached + "/" + part;
            current = &m_open.emplace(reached, std::move(folder)).first->second;
        }
        return *current;
    }

private:
    const vyro::kit::directory& m_root;
    std::unordered_map<std::string, vyro::kit::directory> m_open;
};

}  // namespace

namespace {

// Says which bits of a capsule entry's mode were not kept, with the mode
// the file has on disk.
void log_cleared_bits(const std::string& name, unsigned asked, int fd)
{
    struct stat st {};
    const unsigned on_disk = ::fstat(fd, &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
    VYRO_LOG_WARNING("pipeline",
                     "Capsule entry '%s' has mode %04o in the capsule: unpacked as %04o, without set-id and sticky "
                     "bits and without group and world write\n",
                     name.c_str(), asked, on_disk);
}

}  // namespace

struct capsule_unpacker::impl {
    enum class stage { magic, header_size, header, entry_size, content, done };

    impl(const vyro::kit::directory& folder, std::string folder_path, std::vector<std::string>& files,
         std::size_t threads)
        : root(folder), path(std::move(folder_path)), names(files), walker(folder), writers(threads)
    {
    }

    const vyro::kit::directory& root;
    std::string path;
    std::vector<std::string>& names;
    folder_walker walker;
    file_writers writers;

    stage at = stage::magic;
    std::uint8_t field[4] = {};
    std::size_t field_filled = 0;
    std::string header;
    std::size_t header_size = 0;
    std::vector<file_entry> entries;
    std::size_t entry = 0;  // the entry reached
    // The entry's folder and leaf, once reached.
    const vyro::kit::directory* parent = nullptr;
    std::string leaf;
    // The file being filled.
    file_writers::file_ptr out;
    std::uint64_t content_left = 0;
    std::uint64_t content_offset = 0;

    // Takes up to four bytes of a size field; true once it is whole.
    bool take_field(const std::uint8_t*& p, std::size_t& left)
    {
        const std::size_t n = std::min(left, sizeof field - field_filled);
        std::memcpy(field + field_filled, p, n);
        field_filled += n;
        p += n;
        left -= n;
        if (field_filled < sizeof field)
            return false;
        field_filled = 0;
        return true;
    }

    void read_entries()
    {
        const auto document = nlohmann::json::parse(header.begin(), header.end());
        header.clear();
        header.shrink_to_fit();
        for (const auto& item : document.at("files")) {
            file_entry e;
            e.name = item.at("name").get<std::string>();
            e.mode = item.at("mode").get<std::int32_t>();
            if (item.contains("link"))
                e.link = item.at("link").get<std::string>();
            entries.push_back(std::move(e));
        }
        entry = 0;
        reach_entry();
    }

    // Checks the next entry's name and makes the folders above it; done once
    // every entry is reached.
    void reach_entry()
    {
        if (entry >= entries.size()) {
            at = stage::done;
            return;
        }
        const file_entry& e = entries[entry];
        VYRO_LOG_DEBUG("pipeline", "Unpacking '%s'\n", e.name.c_str());
        names.push_back(e.name);
        if (!is_safe_entry_name(e.name))
            throw capsule_exception("Capsule entry name '" + e.name + "' leaves the depot folder!");
        const std::vector<std::string> parts = split(e.name);
        if (parts.size() > max_entry_depth)
            throw capsule_exception("Capsule entry name '" + e.name + "' is nested deeper than " +
                                    std::to_string(max_entry_depth) + " folders!");
        parent = &walker.parent_of(e.name);
        leaf = parts.back();
        at = stage::entry_size;
    }

    void begin_entry(std::uint32_t size)
    {
        const file_entry& e = entries[entry];
        const std::string entry_path = path + "/" + e.name;
        if (!e.link.empty()) {
            // A link is kept as written, so an absolute one would name a
            // place outside the depot wherever the depot is moved.
            if (e.link.front() == '/')
                throw capsule_exception("Capsule link '" + e.name + "' is absolute: '" + e.link + "'!");
            if (!vyro::kit::link_stays_inside(e.name, e.link))
                throw capsule_exception("Capsule link '" + e.name + "' points outside the depot folder: '" + e.link +
                                        "'!");
            VYRO_LOG_INFO("pipeline", "Creating symbolic link for '%s' to '%s'\n", entry_path.c_str(), e.link.c_str());
            // Something already at the path stays, as an earlier unpacking left it.
            std::error_code ec;
            if (!parent->create_link(leaf, e.link, ec) && ec.value() != EEXIST)
                VYRO_LOG_WARNING("pipeline", "Failed to create symbolic link '%s': %s\n", entry_path.c_str(),
                                 ec.message().c_str());
            ++entry;
            reach_entry();
            return;
        }
        // Depots are installed and run with administrator rights, and any
        // user may unpack one: no set-id or sticky bit, and nobody but the
        // owner may write (execute bits are kept). File-type bits some
        // capsules carry (0100644) are dropped without a word.
        const unsigned asked = static_cast<unsigned>(e.mode) & 07777u;
        const unsigned mode = asked & unpacked_mode_mask;
        // A new file every time: never write through a link or into a file
        // that another name shares. A folder in the way stays and fails the
        // creation.
        std::error_code ec;
        vyro::kit::unique_fd fd = parent->create_file(leaf, mode, ec);
        if (!fd && ec.value() == EEXIST) {
            const vyro::kit::entry_info existing = parent->info(leaf, ec);
            if (!ec && existing.kind != vyro::kit::entry_info::kind_t::folder)
                parent->remove(leaf, ec);
            if (ec)
                throw_system(ec.value(), "Failed to replace '" + entry_path + "'");
            fd = parent->create_file(leaf, mode, ec);
        }
        if (!fd)
            throw_system(ec.value(), "Failed to create '" + entry_path + "'");
        if (mode != asked)
            log_cleared_bits(e.name, asked, fd.get());
        out = writers.open(std::move(fd), "Failed to write '" + entry_path + "'");
        content_left = size;
        content_offset = 0;
        at = stage::content;
        if (content_left == 0)
            end_content();
    }

    void end_content()
    {
        out.reset();
        ++entry;
        reach_entry();
    }

    void feed(const const_chunk& piece)
    {
        const std::uint8_t* p = piece->data;
        std::size_t left = piece->size;
        while (left > 0 && at != stage::done) {
            switch (at) {
            case stage::magic:
                if (take_field(p, left)) {
                    if (le32(field) != vyro::util::capsule_format::magic)
                        throw capsule_exception("Capsule magic header mismatch!");
                    at = stage::header_size;
                }
                break;
            case stage::header_size:
                if (take_field(p, left)) {
                    const std::uint32_t size = le32(field);
                    if (size > vyro::util::capsule_format::max_header_size)
                        throw capsule_exception(
                            "Capsule header of " + std::to_string(size) + " bytes exceeds the limit of " +
                            std::to_string(vyro::util::capsule_format::max_header_size) + " bytes!");
                    header_size = size;
                    header.reserve(size);
                    at = stage::header;
                    if (header_size == 0)
                        read_entries();
                }
                break;
            case stage::header: {
                const std::size_t n = std::min(left, header_size - header.size());
                header.append(reinterpret_cast<const char*>(p), n);
                p += n;
                left -= n;
                if (header.size() == header_size)
                    read_entries();
                break;
            }
            case stage::entry_size:
                if (take_field(p, left))
                    begin_entry(le32(field));
                break;
            case stage::content: {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, content_left));
                writers.write(out, content_offset, piece, p, n);
                p += n;
                left -= n;
                content_offset += n;
                content_left -= n;
                if (content_left == 0)
                    end_content();
                break;
            }
            case stage::done:
                break;
            }
        }
    }

    // Bytes the stage needs before the next content (or the end).
    std::uint64_t wanted() const
    {
        switch (at) {
        case stage::magic:
        case stage::header_size:
        case stage::entry_size:
            return sizeof field - field_filled;
        case stage::header:
            return header_size - header.size();
        case stage::content:
            return content_left;
        case stage::done:
            break;
        }
        return 0;
    }

    void unpack_file(int fd)
    {
        struct stat info {};
        if (::fstat(fd, &info) != 0)
            throw_system(errno, "Failed to read capsule for '" + path + "'");
        const auto size = static_cast<std::uint64_t>(info.st_size);
        // Large contents go in parts, so that the writers share one file.
        constexpr std::uint64_t copy_part = 8u << 20;
        std::vector<std::uint8_t> buffer(64 * 1024);
        // From where the file stands, as a reader would.
        const off_t start = ::lseek(fd, 0, SEEK_CUR);
        std::uint64_t offset = start > 0 ? static_cast<std::uint64_t>(start) : 0;
        while (at != stage::done) {
            if (at == stage::content) {
                // Everything of the file the capsule says it holds is there
                // (or the capsule ended early, as a short read would say).
                if (content_left > size - std::min(offset, size))
                    throw capsule_exception("Failed to read_at_least() from capsule!");
                for (std::uint64_t done = 0; done < content_left; done += copy_part) {
                    const auto n = static_cast<std::size_t>(std::min(copy_part, content_left - done));
                    writers.copy(out, done, fd, offset + done, n);
                }
                offset += content_left;
                content_left = 0;
                end_content();
                continue;
            }
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(wanted(), buffer.size()));
            const ssize_t got = ::pread(fd, buffer.data(), n, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                throw_system(errno, "Failed to read capsule for '" + path + "'");
            if (got == 0)
                break;  // finish() names where it ended
            offset += static_cast<std::uint64_t>(got);
            // Only what precedes a content: nothing of this piece is kept.
            chunk piece{buffer.data(), static_cast<std::size_t>(got), buffer.size()};
            feed(const_chunk(std::shared_ptr<void>(), &piece));
        }
        ::lseek(fd, static_cast<off_t>(offset), SEEK_SET);
        finish();
    }

    void finish()
    {
        switch (at) {
        case stage::magic:
        case stage::header_size:
        case stage::entry_size:
            throw capsule_exception("Failed to read_size() from capsule!");
        case stage::header:
        case stage::content:
            throw capsule_exception("Failed to read_at_least() from capsule!");
        case stage::done:
            break;
        }
        writers.finish();
    }
};

capsule_unpacker::capsule_unpacker(const vyro::kit::directory& folder, std::string folder_path,
                                   std::vector<std::string>& files, std::size_t writer_threads)
    : m_impl(std::make_unique<impl>(folder, std::move(folder_path), files, writer_threads))
{
}

capsule_unpacker::~capsule_unpacker()
{
    // A file still being filled is let go of before the writers stop.
    if (m_impl)
        m_impl->out.reset();
}

void capsule_unpacker::feed(const const_chunk& piece) { m_impl->feed(piece); }

void capsule_unpacker::finish() { m_impl->finish(); }

void capsule_unpacker::unpack_file(int fd) { m_impl->unpack_file(fd); }

bool capsule_unpacker::complete() const { return m_impl->at == impl::stage::done; }

}  // namespace vyro::pipeline
