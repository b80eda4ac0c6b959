/*
 * Packs a folder tree into one capsule file. list_capsule_entries walks the tree without following
 * links, checks names, link targets and sizes, and returns the entries sorted by name.
 * write_capsule then stores two 32-bit fields, a JSON header naming the entries, and one
 * length-prefixed body for each entry in the header's order. The header holds no sizes, so a body
 * can only be found by stepping over the ones before it. Folders are walked but not recorded, so
 * an empty folder leaves no trace in the capsule.
 */
#include "vyro/tools/publisher/capsule_writer.hpp"

#include <boost/filesystem/operations.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "file_io.hpp"
#include "vyro/kit/names.hpp"
#include "vyro/tools/publisher/names.hpp"
#include "vyro/util/capsule_format.hpp"

namespace vyro::tools::publisher {

namespace fs = boost::filesystem;

namespace {

// The text ends up in the JSON header, and nlohmann's dump() throws its own exception type on
// invalid UTF-8, so it is refused here with a message that names the entry.
void check_entry_text(const std::string& what, const std::string& text)
{
    if (!vyro::kit::is_valid_utf8(text))
        throw publish_error(what + " '" + text + "' is not valid UTF-8");
    // Reading the bytes as unsigned keeps UTF-8 bytes from 0x80 up from comparing as negative and
    // being taken for control characters.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            throw publish_error(what + " '" + text + "' contains a control character");
}

// Least significant byte first, whatever the host's byte order: 0x01020304 is written as 04 03 02
// 01.
void put_u32(output_file& out, std::uint32_t value)
{
    const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    out.write(bytes, sizeof bytes);
}

}  // namespace

std::vector<capsule_entry> list_capsule_entries(const fs::path& folder)
{
    boost::system::error_code ec;
    // The status of the path itself, not of a link's target, so a link to a folder is refused as
    // the root.
    const fs::file_status root = fs::symlink_status(folder, ec);
    if (ec || !fs::is_directory(root))
        throw publish_error("Depot folder '" + folder.string() + "' is not a folder");

    std::vector<capsule_entry> entries;
    // Without options the iterator does not descend through links to folders; such a link becomes
    // an entry of its own.
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    if (ec)
        throw publish_error("Cannot list '" + folder.string() + "': " + ec.message());
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            throw publish_error("Cannot list '" + folder.string() + "': " + ec.message());
        const fs::path& path = it->path();
        // Names are relative and use '/': /depot/a/b under /depot becomes "a/b".
        const std::string name = path.lexically_relative(folder).generic_string();
        const fs::file_status status = fs::symlink_status(path, ec);
        if (ec)
            throw publish_error("Cannot inspect '" + path.string() + "': " + ec.message());
        check_entry_text("Entry name", name);
        if (fs::is_directory(status))
            continue;
        capsule_entry entry;
        entry.name = name;
        // Only the read, write and execute bits are kept: 04755 becomes 0755.
        entry.mode = static_cast<std::uint32_t>(status.permissions()) & 0777;
        if (fs::is_symlink(status)) {
            entry.link = fs::read_symlink(path, ec).string();
            if (ec)
                throw publish_error("Cannot read link '" + path.string() + "': " + ec.message());
            check_entry_text("Link target of '" + name + "'", entry.link);
            // The entry's name goes along because a relative target is resolved from the folder
            // that holds the link.
            if (!vyro::kit::link_stays_inside(name, entry.link))
                throw publish_error("Link '" + name + "' points outside the depot folder: '" + entry.link + "'");
        } else if (fs::is_regular_file(status)) {
            entry.size = fs::file_size(path, ec);
            if (ec)
                throw publish_error("Cannot inspect '" + path.string() + "': " + ec.message());
            // The size is written as a 32-bit prefix; a larger one would lose its high bits in
            // write_capsule's cast.
            if (entry.size > UINT32_MAX)
                throw publish_error("File '" + name + "' of " + std::to_string(entry.size) +
                                    " bytes is too large for a capsule entry (4 GiB - 1 at most)");
        } else {
            throw publish_error("Entry '" + name + "' is neither a file, a folder nor a link");
        }
        entries.push_back(std::move(entry));
    }
    // Directory order varies with the file system; sorting makes the order depend on the names
    // alone.
    std::sort(entries.begin(), entries.end(),
              [](const capsule_entry& a, const capsule_entry& b) { return a.name < b.name; });
    return entries;
}

// The listing is complete before the output is created, so an output placed inside the folder does
// not pack itself. Returns the entries in the order they were written.
std::vector<capsule_entry> write_capsule(const fs::path& folder, const fs::path& output)
{
    std::vector<capsule_entry> entries = list_capsule_entries(folder);

    nlohmann::json files = nlohmann::json::array();
    for (const auto& entry : entries) {
        nlohmann::json item = {{"name", entry.name}, {"mode", entry.mode}};
        if (!entry.link.empty())
            item["link"] = entry.link;
        files.push_back(std::move(item));
    }
    const std::string header = nlohmann::json{{"files", std::move(files)}}.dump();
    // Tested before the output is opened, so an oversized header creates no file.
    if (header.size() > vyro::util::capsule_format::max_header_size)
        throw publish_error("Capsule header of '" + folder.string() + "' is " + std::to_string(header.size()) +
                            " bytes, more than " + std::to_string(vyro::util::capsule_format::max_header_size));

    output_file out(output, 0644);
    put_u32(out, vyro::util::capsule_format::magic);
    put_u32(out, static_cast<std::uint32_t>(header.size()));
    out.write(header);
    std::vector<unsigned char> buffer(1 << 20);
    for (const auto& entry : entries) {
        if (!entry.link.empty()) {
            // A link's target is already in the header. The zero length keeps one body for each
            // header item, so that positions still match.
            put_u32(out, 0);
            continue;
        }
        const fs::path path = folder / entry.name;
        input_file in(path);
        // The length prefix comes from the listing, so the file must still have that size when it
        // is opened.
        if (in.size() != entry.size)
            throw publish_error("File '" + path.string() + "' changed while it was published");
        put_u32(out, static_cast<std::uint32_t>(entry.size));
        std::uint64_t left = entry.size;
        while (left > 0) {
            // Never asks for more than is left, so a growing file cannot spill into the next
            // entry. With full reads, 2500000 bytes come as 1048576, 1048576 and 402848.
            const std::size_t n =
                in.read(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
            if (n == 0)
                throw publish_error("File '" + path.string() + "' changed while it was published");
            out.write(buffer.data(), n);
            left -= n;
        }
        // All the expected bytes are read, so one more byte means that the file grew after it was
        // opened.
        if (in.read(buffer.data(), 1) != 0)
            throw publish_error("File '" + path.string() + "' changed while it was published");
    }
    out.commit();
    return entries;
}

}  // namespace vyro::tools::publisher
