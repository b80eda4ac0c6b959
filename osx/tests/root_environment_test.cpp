// Root started with her environment, as `sudo -E` or `su -c` hand it on:
// every variable a library or a shell acts on names a file, a module, a
// search path or a listener of hers (OPENSSL_CONF loading a provider module
// that leaves a mark, SSLKEYLOGFILE at a name only root could write, her
// proxies, her brand address and her session bus as listeners of the test,
// TZ, CURL_CA_BUNDLE and her XDG folders watched for any open, BASH_ENV and
// a PATH whose commands leave a mark). Root's runs for her (SUDO_UID,
// PKEXEC_UID) and its own install and open, load, write, run and connect to
// none of it; the build's program, run as root, gets root's list alone, and
// so did the installer's own image from its start. Her own run, with the
// same environment, still acts on it, which shows the probes work.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "multi_user_fixture.hpp"
#include "window_mode_fixture.hpp"
#include "vyro/kit/root_environment.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/machine.hpp"

namespace vyro::osx::testing {
namespace {

// A socket the test listens on and never answers: whether anyone has
// connected shows as a connection waiting to be accepted, which stays
// until the socket is closed.
class listener {
public:
    // On 127.0.0.1, a port the system picks.
    listener() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_fd, 64) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error(std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno));
        m_address = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }
    // At the socket file `path`.
    explicit listener(const fs::path& path) : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (m_fd < 0 || path.size() >= sizeof address.sun_path ||
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 64) != 0)
            throw std::runtime_error("cannot listen at " + path.string() + ": " + std::strerror(errno));
        m_address = path.string();
    }
    ~listener() { ::close(m_fd); }
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;

    const std::string& address() const { return m_address; }
    bool connected() const
    {
        pollfd waiting{m_fd, POLLIN, 0};
        return ::poll(&waiting, 1, 0) == 1;
    }

private:
    int m_fd;
    std::string m_address;
};

// Every open of the files and folders it watches, by anyone (a folder's
// own open, as a listing makes, and the open of an entry in it).
class open_watch {
public:
    open_watch() : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (m_fd < 0)
            throw std::runtime_error(std::string("no inotify: ") + std::strerror(errno));
    }
    ~open_watch() { ::close(m_fd); }
    open_watch(const open_watch&) = delete;
    open_watch& operator=(const open_watch&) = delete;

    void watch(const fs::path& path)
    {
        const int wd = ::inotify_add_watch(m_fd, path.c_str(), IN_OPEN);
        if (wd < 0)
            throw std::runtime_error("cannot watch " + path.string() + ": " + std::strerror(errno));
        m_watched[wd] = path.string();
    }
    // What was opened since the last call, one path each.
    std::set<std::string> opened()
    {
        std::set<std::string> found;
        alignas(inotify_event) char buffer[8192];
        for (ssize_t got; (got = ::read(m_fd, buffer, sizeof buffer)) > 0;)
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                const std::string name = event->len > 0 ? std::string("/") + event->name : std::string();
                found.insert(m_watched[event->wd] + name);
                at += sizeof(inotify_event) + event->len;
            }
        return found;
    }

private:
    int m_fd;
    std::map<int, std::string> m_watched;
};

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The names root keeps, and what the installer adds to them as settings
// of its own.
bool kept_by_root(const std::string& name)
{
    static const std::set<std::string> names = {"PATH",
                                                "TERM",
                                                "LANG",
                                                "LANGUAGE",
                                                "SUDO_UID",
                                                "PKEXEC_UID",
                                                "VYRO_FS_ROOT",
                                                "QUARVO_INSTALLER_TERMINAL",
                                                "QUARVO_INSTALLER_STALL_SECONDS",
                                                "QUARVO_DOWNLOAD_DEADLINE_SECONDS",
                                                "ASAN_OPTIONS",
                                                "UBSAN_OPTIONS",
                                                "LSAN_OPTIONS",
                                                "TSAN_OPTIONS"};
    return names.count(name) != 0 || name.rfind("LC_", 0) == 0;
}

class root_environment : public multi_user {
protected:
    void SetUp() override
    {
        multi_user::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (std::string(VYRO_MARKER_MODULE_PATH).empty())
            GTEST_SKIP() << "the marker module was not built";
        const fs::path zone_source = "/usr/share/zoneinfo/Etc/UTC";
        if (!fs::exists(zone_source))
            GTEST_SKIP() << "no zone file " << zone_source << " (package tzdata)";

        m_home = root() / vyro::testing::home_of(user_a).substr(1);
        m_her = m_home / "session";
        for (const char* folder : {"bin", "module", "config", "data", "cache", "runtime", "share"})
            fs::create_directories(m_her / folder);
        m_module = m_her / "module" / fs::path(VYRO_MARKER_MODULE_PATH).filename();
        fs::copy_file(VYRO_MARKER_MODULE_PATH, m_module);
        write_file(m_her / "openssl.cnf", "openssl_conf = openssl_init\n"
                                          "[openssl_init]\nproviders = provider_sect\n"
                                          "[provider_sect]\nhers = hers_sect\ndefault = default_sect\n"
                                          "[hers_sect]\nmodule = " +
                                              m_module.string() +
                                              "\nactivate = 1\n"
                                              "[default_sect]\nactivate = 1\n");
        fs::copy_file(zone_source, m_her / "zone");
        write_file(m_her / "ca.pem", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
        // GnuTLS (which curl's libraries bring) reads this in its initialiser,
        // before main.
        write_file(m_her / "gnutls.config", "[overrides]\n");
        // Her commands leave a mark and then do what the real ones do; her
        // BASH_ENV leaves one.
        for (const char* command : her_commands)
            write_file(m_her / "bin" / command,
                       std::string("#!/bin/sh\n: > '") + (m_her / "ran-").string() + command +
                           "-by-'\"$(/usr/bin/id -u)\"\n" + "exec /usr/bin/" + command + " \"$@\"\n",
                       0755);
        write_file(m_her / "bash_env", ": > '" + (m_her / "bash-env-ran-by-").string() + "'\"$(/usr/bin/id -u)\"\n");
        for (fs::recursive_directory_iterator it(m_her), end; it != end; ++it)
            ASSERT_EQ(0, ::lchown(it->path().c_str(), user_a, group_a));
        vyro::testing::set_owner_and_mode(m_her, user_a, group_a, 0755);
        vyro::testing::set_owner_and_mode(m_her / "runtime", user_a, group_a, 0700);
        m_bus = std::make_unique<listener>(m_her / "runtime/bus");
        // Where only root can write: a file there locks every other user
        // out of a machine.
        fs::create_directories(root() / "etc");
        vyro::testing::set_owner_and_mode(root() / "etc", 0, 0, 0755);

        const std::string proxy = "http://" + m_proxy.address();
        const std::map<std::string, std::string> hers = {
            {"HOME", m_home.string()},
            {"PATH", (m_her / "bin").string() + ":/usr/bin:/bin"},
            {"BASH_ENV", (m_her / "bash_env").string()},
            {"OPENSSL_CONF", (m_her / "openssl.cnf").string()},
            {"SSLKEYLOGFILE", (root() / "etc/nologin").string()},
            {"http_proxy", proxy},
            {"https_proxy", proxy},
            {"HTTPS_PROXY", proxy},
            {"ALL_PROXY", proxy},
            {"no_proxy", ""},
            {"NO_PROXY", ""},
            {"CURL_CA_BUNDLE", (m_her / "ca.pem").string()},
            {"GNUTLS_SYSTEM_PRIORITY_FILE", (m_her / "gnutls.config").string()},
            {"TZ", ":" + (m_her / "zone").string()},
            {"XDG_CONFIG_HOME", (m_her / "config").string()},
            {"XDG_DATA_HOME", (m_her / "data").string()},
            {"XDG_CACHE_HOME", (m_her / "cache").string()},
            {"XDG_RUNTIME_DIR", (m_her / "runtime").string()},
            {"XDG_CONFIG_DIRS", (m_her / "config").string()},
            {"XDG_DATA_DIRS", (m_her / "share").string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + m_bus->address()},
            {"QUARVO_BRAND_URL", "http://" + m_brand.address() + "/brand"},
            {"TERM", "xterm-256color"},
            {"LANG", "C.UTF-8"},
            {"LC_MESSAGES", (m_her / "locale").string()},
            {"LANGUAGE", "de:../../" + (m_her / "locale").string()},
        };
        for (const auto& [name, value] : hers)
            m_case->environment[name] = value;

        for (const char* file : {"openssl.cnf", "zone", "ca.pem", "gnutls.config", "bash_env", "bin", "module",
                                 "config", "data", "cache", "runtime", "share"})
            m_opens.watch(m_her / file);
        m_opens.watch(m_module);
    }

    // The marks her module, her commands and her BASH_ENV left as `uid`
    // (looked up one by one: a listing would open her folders).
    std::vector<std::string> marks_by(uid_t uid) const
    {
        const std::string by = "-by-" + std::to_string(uid);
        std::vector<fs::path> names = {m_her / "module" / ("module-loaded" + by), m_her / ("bash-env-ran" + by)};
        for (const char* command : her_commands)
            names.push_back(m_her / ("ran-" + std::string(command) + by));
        std::vector<std::string> found;
        for (const auto& name : names)
            if (fs::exists(name))
                found.push_back(name.string());
        return found;
    }

    static constexpr const char* her_commands[] = {"id", "env", "sort", "tr", "date", "cat", "wc"};

    fs::path m_home;
    fs::path m_her;
    fs::path m_module;
    listener m_proxy;
    listener m_brand;
    std::unique_ptr<listener> m_bus;
    open_watch m_opens;
};

TEST_F(root_environment, root_opens_loads_writes_runs_and_connects_to_nothing_of_hers)
{
    // The build's program: what it was started with, and what its parent,
    // the installer, was started with, as the kernel keeps them; then
    // commands by name, as a script does.
    publish_recording_build(7, {},
                            "#!/bin/bash\n"
                            "tr '\\0' '\\n' < /proc/$$/environ > '" +
                                (records() / "program-environment").string() +
                                "'\n"
                                "tr '\\0' '\\n' < /proc/$PPID/environ > '" +
                                (records() / "installer-environment").string() +
                                "'\n"
                                "cat /proc/$PPID/comm > '" +
                                (records() / "installer-name").string() +
                                "'\n"
                                "echo \"$(id -u) $(date +%s) $(env | sort | wc -l)\" > '" +
                                (records() / "program-ran").string() + "'\n");
    const std::string roots_home = (root() / vyro::testing::home_of(0).substr(1)).string();
    struct root_case {
        const char* name;
        const char* elevation;  // the variable naming her; none for root's own run
    };
    const root_case cases[] = {
        {"root for her through sudo", "SUDO_UID"},
        {"root for her through pkexec", "PKEXEC_UID"},
        {"root's own run", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* record : {"program-environment", "installer-environment", "installer-name", "program-ran"})
            fs::remove(records() / record);
        m_case->environment.erase("SUDO_UID");
        m_case->environment.erase("PKEXEC_UID");
        fs::remove_all(shared());
        if (c.elevation != nullptr) {
            m_case->environment[c.elevation] = std::to_string(user_a);
            storage_of(shared(), user_a, group_a, 0755);
        } else {
            storage_of(shared(), 0, 0, 0755);
        }
        const run_outcome outcome = m_case->run(silent());

        // Nothing of hers opened, loaded, written, run or connected to.
        EXPECT_EQ(std::set<std::string>{}, m_opens.opened());
        for (const uid_t who : {uid_t{0}, user_a})
            EXPECT_EQ(std::vector<std::string>{}, marks_by(who));
        EXPECT_FALSE(fs::exists(root() / "etc/nologin"));
        EXPECT_FALSE(m_proxy.connected());
        EXPECT_FALSE(m_brand.connected());
        EXPECT_FALSE(m_bus->connected());

        expect_completed(outcome);
        if (!fs::exists(records() / "program-ran")) {
            ADD_FAILURE() << "the build's program did not run";
            continue;
        }
        EXPECT_EQ(0u, read_file(records() / "program-ran").rfind("0 ", 0));
        // Started again from /proc/self/exe, the installer still has its own
        // name (the kernel keeps 15 characters of it).
        EXPECT_EQ("quarvo_installe\n", read_file(records() / "installer-name"));

        // The program got root's list, with root's own HOME.
        const auto program = lines_of(read_file(records() / "program-environment"));
        const auto installer = lines_of(read_file(records() / "installer-environment"));
        std::vector<std::string> expected = {std::string("PATH=") + vyro::kit::roots_search_path, "TERM=xterm-256color",
                                             "LANG=C.UTF-8", "VYRO_FS_ROOT=" + root().string(),
                                             "QUARVO_INSTALLER_STALL_SECONDS=90"};
        if (c.elevation != nullptr)
            expected.push_back(std::string(c.elevation) + "=" + std::to_string(user_a));
        for (const auto& [what, entries] :
             {std::make_pair("program", program), std::make_pair("installer", installer)}) {
            SCOPED_TRACE(what);
            const std::set<std::string> got(entries.begin(), entries.end());
            for (const auto& entry : expected)
                EXPECT_EQ(1u, got.count(entry)) << entry;
            for (const auto& entry : entries) {
                EXPECT_TRUE(kept_by_root(name_of(entry)) || entry == "HOME=" + roots_home) << entry;
                for (const char* dropped : {"LC_MESSAGES=", "LANGUAGE="})
                    EXPECT_NE(0u, entry.rfind(dropped, 0)) << entry;
            }
        }
        // The program's HOME is root's; the installer's image began with none
        // (it sets root's once running), never with hers.
        EXPECT_EQ(1u, std::count(program.begin(), program.end(), "HOME=" + roots_home));
        for (const auto& entry : installer)
            EXPECT_NE("HOME", name_of(entry));
    }
}

TEST_F(root_environment, her_own_run_keeps_her_environment)
{
    // Her key log where she may write it.
    m_case->environment["SSLKEYLOGFILE"] = (m_her / "keylog").string();
    m_case->start({}, {"/usr/bin/setpriv", "--reuid=" + std::to_string(user_a), "--regid=" + std::to_string(group_a),
                       "--clear-groups", QUARVO_INSTALLER_PATH, "--silent"});
    const fs::path her_mark = m_her / "module" / ("module-loaded-by-" + std::to_string(user_a));
    std::set<std::string> opened;
    const bool acted = vyro::testing::eventually(
        [&] {
            for (const auto& path : m_opens.opened())
                opened.insert(path);
            return m_proxy.connected() && fs::exists(her_mark) && fs::exists(m_her / "keylog") &&
                   opened.count((m_her / "zone").string()) != 0 &&
                   opened.count((m_her / "openssl.cnf").string()) != 0 &&
                   opened.count((m_her / "gnutls.config").string()) != 0;
        },
        run_deadline);
    m_case->program().end(SIGTERM);
    const run_outcome outcome = m_case->finish();
    EXPECT_TRUE(acted) << "proxy " << m_proxy.connected() << ", module " << fs::exists(her_mark) << ", key log "
                       << fs::exists(m_her / "keylog") << ", opened " << opened.size() << "\n"
                       << outcome.error_output;
    // Hers alone: nothing was loaded, run or written as root.
    EXPECT_EQ(std::vector<std::string>{}, marks_by(0));
    EXPECT_FALSE(fs::exists(root() / "etc/nologin"));
}

// Her VYRO_FS_ROOT would choose the channel, the signature check's switch
// and every file root reads: root works there only when the trust rule
// trusts the folder and those above it for the run (hers for root working
// for her), and otherwise ends at once, having drawn, written and looked at
// nothing below it.
TEST_F(root_environment, root_works_below_a_file_system_root_only_where_the_trust_rule_trusts_it)
{
    // Her scratch root, with her storage folder and a channel to the
    // case's service.
    publish_recording_build(7);
    const fs::path hers = m_her / "root";
    fs::create_directories(hers / "Users/Shared/QUARVO");
    installer_case::channel_in(hers / "Users/Shared/QUARVO", m_case->service().url());
    for (const fs::path& entry : {hers, hers / "Users", hers / "Users/Shared", hers / "Users/Shared/QUARVO",
                                  hers / "Users/Shared/QUARVO/pipeline.json"})
        vyro::testing::set_owner_and_mode(entry, user_a, group_a, fs::is_directory(entry) ? 0755 : 0644);
    m_case->environment["VYRO_FS_ROOT"] = hers.string();
    const auto before = snapshot(m_her);
    struct root_case {
        const char* name;
        std::optional<uid_t> sudo_uid;
        bool refused;
    };
    const root_case cases[] = {
        {"root's own run", std::nullopt, true},
        {"an administrator's sudo -E in her session", user_b, true},
        {"root for her", user_a, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_case->environment.erase("SUDO_UID");
        if (c.sudo_uid)
            m_case->environment["SUDO_UID"] = std::to_string(*c.sudo_uid);
        const run_outcome outcome = m_case->run(silent());
        const std::string refusal = "Installation failed: error 908: VYRO_FS_ROOT '" + hers.string() +
                                    "' is not used by root: '" + m_home.string() + "' is not a trusted folder";
        if (c.refused) {
            EXPECT_EQ(1, outcome.status);
            EXPECT_EQ(refusal, outcome.last_line.substr(0, refusal.size())) << outcome.error_output;
            EXPECT_EQ("", outcome.output);
            EXPECT_EQ(before, snapshot(m_her));
        } else {
            // Her folders are trusted for a run that works for her: root
            // installs there.
            expect_completed(outcome);
            EXPECT_EQ(std::vector<std::string>{"0 7"}, runs());
        }
    }
}

}  // namespace
}  // namespace vyro::osx::testing
