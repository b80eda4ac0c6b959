/*
 * Answers questions about groups and accounts through the C library's reentrant calls, or through
 * a substitute installed at run time. Callers get the database from current_accounts, which
 * prefers the substitute and otherwise returns the one system instance. Lookups return 0 or an
 * errno and hand back copies. A return of 0 with nothing found means there is no such entry, which
 * is distinct from a failed lookup.
 */
#include "vyro/kit/account_database.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace vyro::kit {

namespace {

// sysconf gives only a suggested size, and -1 when it has none; 16384 bytes then serve as the
// start.
std::vector<char> lookup_buffer(int which)
{
    const long size = ::sysconf(which);
    return std::vector<char>(size > 0 ? static_cast<std::size_t>(size) : 16384);
}

// The buffers a lookup may grow to: an entry larger than this is an error.
constexpr std::size_t largest_group_buffer = 1u << 22;
constexpr std::size_t largest_account_buffer = 1u << 20;

// The strings in a passwd entry point into the lookup's buffer, which is reused or freed soon
// after, so they are copied here. A null name or home becomes an empty string.
account_record record_of(const struct passwd& entry)
{
    account_record out;
    out.uid = static_cast<std::uint32_t>(entry.pw_uid);
    out.gid = static_cast<std::uint32_t>(entry.pw_gid);
    out.name = entry.pw_name != nullptr ? entry.pw_name : "";
    out.home = entry.pw_dir != nullptr ? entry.pw_dir : "";
    return out;
}

// Runs a *_r lookup (0 or an errno) with a buffer that grows while the
// entry does not fit, up to `largest`.
template <typename lookup_t>
int with_growing_buffer(int which, std::size_t largest, lookup_t lookup)
{
    std::vector<char> buffer = lookup_buffer(which);
    for (;;) {
        const int error = lookup(buffer.data(), buffer.size());
        // Only ERANGE is worth a retry. From 16384 bytes, an account lookup doubles six times to
        // 1048576; if that is still too small, the caller receives ERANGE itself.
        if (error != ERANGE || buffer.size() >= largest)
            return error;
        buffer.resize(buffer.size() * 2);
    }
}

class system_database final : public account_database {
public:
    int find_group(std::uint32_t gid, std::optional<group_record>& found) const override
    {
        // Cleared first, so a failure never leaves an earlier answer behind.
        found.reset();
        return with_growing_buffer(_SC_GETGR_R_SIZE_MAX, largest_group_buffer, [&](char* buffer, std::size_t size) {
            struct group entry;
            struct group* result = nullptr;
            const int error = ::getgrgid_r(static_cast<gid_t>(gid), &entry, buffer, size, &result);
            if (error != 0 || result == nullptr)
                return error;
            group_record out;
            out.name = result->gr_name != nullptr ? result->gr_name : "";
            for (char** member = result->gr_mem; member != nullptr && *member != nullptr; ++member)
                out.members.emplace_back(*member);
            found = std::move(out);
            return 0;
        });
    }

    int find_account(std::uint32_t uid, std::optional<account_record>& found) const override
    {
        found.reset();
        return with_growing_buffer(_SC_GETPW_R_SIZE_MAX, largest_account_buffer, [&](char* buffer, std::size_t size) {
            struct passwd entry;
            struct passwd* result = nullptr;
            const int error = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, size, &result);
            if (error == 0 && result != nullptr)
                found = record_of(*result);
            return error;
        });
    }

    int find_account_named(const std::string& name, std::optional<account_record>& found) const override
    {
        found.reset();
        return with_growing_buffer(_SC_GETPW_R_SIZE_MAX, largest_account_buffer, [&](char* buffer, std::size_t size) {
            struct passwd entry;
            struct passwd* result = nullptr;
            const int error = ::getpwnam_r(name.c_str(), &entry, buffer, size, &result);
            if (error == 0 && result != nullptr)
                found = record_of(*result);
            return error;
        });
    }

    // Returns 0 both at the end of the list and when the callback stops the walk by returning
    // false. The callback runs with the walk mutex held, so it must not start another walk on this
    // object.
    int each_account(const std::function<bool(const account_record&)>& each) const override
    {
        // setpwent, getpwent_r and endpwent share one position for the whole process, so two walks
        // at once would each miss entries.
        std::lock_guard<std::mutex> lock(m_walk_mutex);
        std::vector<char> buffer = lookup_buffer(_SC_GETPW_R_SIZE_MAX);
        int failure = 0;
        ::setpwent();
        for (;;) {
            struct passwd entry;
            struct passwd* result = nullptr;
            const int error = ::getpwent_r(&entry, buffer.data(), buffer.size(), &result);
            // Past the limit, ERANGE falls through and ends the walk as a failure.
            if (error == ERANGE && buffer.size() < largest_account_buffer) {
                buffer.resize(buffer.size() * 2);
                continue;
            }
            // ENOENT is the walk's end, not a failure.
            if (error == ENOENT || (error == 0 && result == nullptr))
                break;
            if (error != 0) {
                failure = error;
                break;
            }
            if (!each(record_of(*result)))
                break;
        }
        ::endpwent();
        return failure;
    }

private:
    mutable std::mutex m_walk_mutex;
};

std::atomic<const account_database*> g_replacement{nullptr};
std::atomic<std::uint64_t> g_replacements{0};

}  // namespace

// Fallback for databases that supply only a walk: the first account with the name wins and ends
// it. The walk's errno is passed on.
int account_database::find_account_named(const std::string& name, std::optional<account_record>& found) const
{
    found.reset();
    return each_account([&](const account_record& account) {
        if (account.name == name)
            found = account;
        return !found;
    });
}

std::string account_lookup_error(std::uint32_t uid, int error)
{
    return "the account database cannot look up uid " + std::to_string(uid) + ": " + std::strerror(error);
}

const account_database& system_accounts()
{
    static const system_database database;
    return database;
}

const account_database& current_accounts()
{
    const account_database* replacement = g_replacement.load(std::memory_order_acquire);
    return replacement != nullptr ? *replacement : system_accounts();
}

// The caller keeps ownership, and the database must outlive its use here. Null brings the system's
// back; the returned pointer lets a caller restore what was set before.
const account_database* replace_accounts_for_testing(const account_database* database)
{
    const account_database* previous = g_replacement.exchange(database, std::memory_order_acq_rel);
    // Counted after the exchange, so a thread that reads the new count also sees the new pointer.
    g_replacements.fetch_add(1, std::memory_order_acq_rel);
    return previous;
}

std::uint64_t accounts_replacements() { return g_replacements.load(std::memory_order_acquire); }

}  // namespace vyro::kit
