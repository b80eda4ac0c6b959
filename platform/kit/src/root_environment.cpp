/*
 * Cuts the environment of a program running as root down to a few known variables, and gives the
 * children it starts the same. The restart comes first: it records the program's own setting names
 * and, when the filtered list differs from what it was given, executes the program again with that
 * list. If that did not happen, a later step rewrites the environment in place and returns a
 * sentence saying so. HOME is then set from the account database, and a child's list is the
 * filter's result plus that home. The setting names and restart error are shared through atomics,
 * the home under a mutex.
 */
#include "vyro/kit/root_environment.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string_view>

#include "vyro/kit/account_database.hpp"
#include "vyro/kit/fs_root.hpp"

extern char** environ;

namespace vyro::kit {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized_build = true;
#else
constexpr bool sanitized_build = false;
#endif
#else
constexpr bool sanitized_build = false;
#endif

// Written by the restart, before any initialiser has run (constant
// initialisation only), and read by main and by every child's start.
std::atomic<const char* const*> g_own_settings{nullptr};
std::atomic<int> g_restart_error{0};

// Root's home once settled: written by main, read by every child's start.
std::mutex& home_mutex()
{
    static std::mutex mutex;
    return mutex;
}
// Read or write this only with home_mutex held.
std::string& settled_home()
{
    static std::string home;
    return home;
}

// name_only keeps a variable only if its value passes is_plain_name; as_is keeps any value.
enum class rule { dropped, as_is, name_only };

rule rule_for(std::string_view name, const char* const* own_settings)
{
    if (name == "TERM" || name == "LANG" || name == "LANGUAGE" || (name.size() > 3 && name.substr(0, 3) == "LC_"))
        return rule::name_only;
    if (name == "SUDO_UID" || name == "PKEXEC_UID" || name == "VYRO_FS_ROOT")
        return rule::as_is;
    if (sanitized_build &&
        (name == "ASAN_OPTIONS" || name == "UBSAN_OPTIONS" || name == "LSAN_OPTIONS" || name == "TSAN_OPTIONS"))
        return rule::as_is;
    // A null-terminated list of exact names; a null list names none.
    for (const char* const* own = own_settings; own != nullptr && *own != nullptr; ++own)
        if (name == *own)
            return rule::as_is;
    return rule::dropped;
}

// A locale or terminal name, not a path: glibc and ncurses take a value
// with '/' for a file, and '%' and ".." are what sudo refuses besides.
bool is_plain_name(std::string_view value)
{
    return value.find_first_of("/%") == std::string_view::npos && value.find("..") == std::string_view::npos;
}

bool same_entries(const char* const* environment, const std::vector<std::string>& entries)
{
    std::size_t at = 0;
    for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry, ++at)
        if (at == entries.size() || entries[at] != *entry)
            return false;
    return at == entries.size();
}

// The kernel names an image after the file it was started from: started
// again from /proc/self/exe, the program would be "exe" to ps and pgrep.
// It takes back the name that its start by path gave it.
void restore_name(char** argv)
{
    char name[17] = {};
    if (argv == nullptr || argv[0] == nullptr || ::prctl(PR_GET_NAME, name) != 0 || std::strcmp(name, "exe") != 0)
        return;
    const char* base = std::strrchr(argv[0], '/');
    base = base != nullptr ? base + 1 : argv[0];
    if (*base != '\0')
        ::prctl(PR_SET_NAME, base);
}

}  // namespace

std::vector<std::string> roots_environment(const char* const* environment, const char* const* own_settings)
{
    std::vector<std::string> kept;
    std::set<std::string_view> seen;
    for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0)
            continue;
        const std::string_view name = text.substr(0, equals);
        // Only the first of a name counts: it is the one getenv gives.
        if (!seen.insert(name).second)
            continue;
        // A refused first value is not replaced by a later one: "LANG=/x" followed by "LANG=C"
        // leaves no LANG.
        const rule applies = rule_for(name, own_settings);
        if (applies == rule::dropped || (applies == rule::name_only && !is_plain_name(text.substr(equals + 1))))
            continue;
        kept.emplace_back(text);
    }
    kept.push_back(std::string("PATH=") + roots_search_path);
    return kept;
}

// Returns 0 when not root or when nothing has to change, otherwise the error that stopped the
// restart; on success it does not return.
int restart_with_roots_environment(char** argv, char* const* envp, const char* const* own_settings) noexcept
{
    if (::geteuid() != 0)
        return 0;
    // Only the pointer is kept, so the list must outlive every later use.
    g_own_settings = own_settings;
    try {
        const std::vector<std::string> kept = roots_environment(envp, own_settings);
        // Filtering a filtered list changes nothing, since kept entries hold their order and PATH
        // is put last again; the image started below therefore stops here instead of restarting
        // for ever.
        if (same_entries(envp, kept)) {
            restore_name(argv);
            return 0;
        }
        // These pointers lead into `kept`, which must stay unchanged until execve has read them.
        std::vector<char*> list;
        list.reserve(kept.size() + 1);
        for (const auto& entry : kept)
            list.push_back(const_cast<char*>(entry.c_str()));
        list.push_back(nullptr);
        ::execve("/proc/self/exe", argv, list.data());
        g_restart_error = errno;
    } catch (const std::bad_alloc&) {
        g_restart_error = ENOMEM;
    }
    return g_restart_error;
}

std::string keep_roots_environment()
{
    // These are copies, so they survive clearenv.
    const std::vector<std::string> kept = roots_environment(environ, g_own_settings);
    if (same_entries(environ, kept))
        return {};
    ::clearenv();
    for (const auto& entry : kept) {
        // roots_environment lets no entry through without '=', so this is always found.
        const auto equals = entry.find('=');
        ::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
    }
    const int error = g_restart_error;
    return "the environment it was started with was dropped only once the libraries had started, " +
           std::string(error != 0
                           ? "since it could not start again from /proc/self/exe: " + std::string(std::strerror(error))
                           : "since it did not start again");
}

std::string settle_roots_home()
{
    std::optional<account_record> account;
    // Looked up before the lock is taken, so a slow account database holds up no child's start.
    const int error = current_accounts().find_account(0, account);
    std::lock_guard<std::mutex> lock(home_mutex());
    if (error == 0 && account && !account->home.empty() && account->home[0] == '/') {
        settled_home() = system_path(account->home).string();
        ::setenv("HOME", settled_home().c_str(), 1);
        return {};
    }
    // An inherited HOME must not stay when root's home is unknown, for this process or its
    // children.
    settled_home().clear();
    ::unsetenv("HOME");
    return error != 0 ? account_lookup_error(0, error) : "root has no home folder in the account database";
}

child_environment::child_environment()
{
    if (::geteuid() != 0) {
        m_own = true;
        return;
    }
    std::string home;
    {
        // The lock also covers `environ`, since settle_roots_home calls setenv and unsetenv under
        // it.
        std::lock_guard<std::mutex> lock(home_mutex());
        m_entries = roots_environment(environ, g_own_settings);
        home = settled_home();
    }
    if (!home.empty())
        m_entries.push_back("HOME=" + home);
    // Filled only after HOME is added: growing m_entries would leave these pointers dangling.
    m_list.reserve(m_entries.size() + 1);
    for (const auto& entry : m_entries)
        m_list.push_back(const_cast<char*>(entry.c_str()));
    m_list.push_back(nullptr);
}

// Outside root this is the live `environ`; otherwise the list lasts no longer than this object.
char* const* child_environment::get() const { return m_own ? environ : m_list.data(); }

}  // namespace vyro::kit
