// The pipeline against a real web server: the publisher's folder served by
// Debian's nginx (started by the test on a loopback port, as a plain static
// file server) brings a multi-depot build to UPDATE_READY, with deltas, xz,
// the plain fallback through nginx's own 404 pages, encryption and checked
// signatures.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>

#include "pipeline_publish_support.hpp"
#include "vyro/testing/eventually.hpp"
#include "vyro/testing/ports.hpp"
#include "vyro/testing/process.hpp"
#include "vyro/tools/publisher/signer.hpp"

namespace vyro::pipeline::testing {
namespace {

using namespace std::chrono_literals;
using S = updates::Status;

const char* const nginx_program = "/usr/sbin/nginx";

bool answers(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// nginx in the foreground, one process, every file it writes below `folder`,
// serving `root` on 127.0.0.1.
class nginx_server {
public:
    nginx_server(const fs::path& folder, const fs::path& root) : m_folder(folder)
    {
        fs::create_directories(folder);
        for (int attempt = 0; attempt < 5 && !m_process; ++attempt) {
            // Held by the test for the server's life: nginx binds it with
            // SO_REUSEADDR, nobody else can.
            m_held = vyro::testing::held_port();
            m_port = m_held.port();
            write_configuration(root);
            vyro::testing::child_streams streams;
            streams.stderr_file = (folder / "stderr.log").string();
            auto process = std::make_unique<vyro::testing::child>(
                std::vector<std::string>{nginx_program, "-p", folder.string() + "/", "-c", configuration().string(),
                                         "-e", (folder / "error.log").string()},
                streams);
            if (process->pid() <= 0)
                continue;
            // Up once it accepts connections; a start that failed ends the
            // process instead.
            const bool up = vyro::testing::eventually([&] { return process->exited() || answers(m_port); }, 20s);
            if (up && !process->exited())
                m_process = std::move(process);
        }
    }

    ~nginx_server()
    {
        if (m_process)
            m_process->end(SIGTERM);
    }

    bool running() const { return m_process != nullptr; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string log_text() const { return read_file(m_folder / "error.log") + read_file(m_folder / "stderr.log"); }

    // "<method> <uri> <status>" of every request answered so far.
    std::vector<std::string> requests() const
    {
        std::vector<std::string> out;
        std::ifstream in((m_folder / "access.log").string());
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    // Stops the server; the exit code it ended with, 128 + the signal that
    // ended it, or -1.
    int stop()
    {
        const int status = m_process ? m_process->end(SIGTERM) : -1;
        m_process.reset();
        return status;
    }

private:
    fs::path configuration() const { return m_folder / "nginx.conf"; }

    void write_configuration(const fs::path& root) const
    {
        const std::string folder = m_folder.string();
        std::string text = "daemon off;\nmaster_process off;\nworker_processes 1;\n";
        text += "pid " + folder + "/nginx.pid;\n";
        text += "error_log " + folder + "/error.log info;\n";
        if (::geteuid() == 0) {
            // As root nginx wants a user to run as: the one running the test,
            // who owns the files served.
            const passwd* user = ::getpwuid(::geteuid());
            const group* grp = ::getgrgid(::getegid());
            if (user != nullptr && grp != nullptr)
                text += std::string("user ") + user->pw_name + " " + grp->gr_name + ";\n";
        }
        text += "events { worker_connections 64; }\n";
        text += "http {\n";
        text += "  log_format served '$request_method $uri $status';\n";
        text += "  access_log " + folder + "/access.log served;\n";
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            text += std::string("  ") + temp + "_temp_path " + folder + "/" + temp + ";\n";
        text += "  types { application/json json; }\n  default_type application/octet-stream;\n";
        text += "  server {\n    listen 127.0.0.1:" + std::to_string(m_port) + ";\n";
        text += "    root " + root.string() + ";\n  }\n}\n";
        std::ofstream out(configuration().string(), std::ios::trunc);
        out << text;
    }

    fs::path m_folder;
    vyro::testing::held_port m_held;
    std::uint16_t m_port = 0;
    std::unique_ptr<vyro::testing::child> m_process;
};

class nginx_test : public published_build_fixture {
protected:
    void SetUp() override
    {
        if (::access(nginx_program, X_OK) != 0)
            GTEST_SKIP() << nginx_program << " is not installed (Debian package nginx)";
        published_build_fixture::SetUp();
    }

    // "pipeline.json" naming the channel at nginx.
    void plant_channel_at(const std::string& host)
    {
        nlohmann::json document;
        document["currentChannel"] = {{"name", "public"}, {"password", ""}, {"pipelineHost", host}};
        write_file(storage("pipeline.json"), document.dump(2));
    }

    std::unique_ptr<pipeline> make_pipeline(status_recorder& recorder, const std::string& key_pem)
    {
        auto p = std::make_unique<pipeline>();
        p->set_signature_keys_for_testing(key_pem, key_pem);
        p->set_status_callback(recorder.callback());
        return p;
    }
};

TEST_F(nginx_test, a_published_build_reaches_ready_from_nginx)
{
    vyro::util::feature_flags::features::instance()->add_feature_definition("xdelta_enabled", true);
    write_file(m_root / "etc" / "vyro_depot_signature_check", "");
    const fs::path key = m_root / "keys" / "sign.pem";
    fs::create_directories(key.parent_path());
    publisher::generate_key_pair(2048, key, m_root / "keys" / "sign.pub");
    const std::string key_pem = read_file(m_root / "keys" / "sign.pub");

    nginx_server nginx(m_root / "nginx", m_www);
    ASSERT_TRUE(nginx.running()) << nginx.log_text();
    plant_channel_at(nginx.url());

    // Build 4, installed.
    const depot_files core4 = {{"manifest.json", "{}"}, {"bin/tool", noise(70000, 1)}};
    const depot_files app4 = {{"app.dat", noise(300000, 2)}, {"doc/readme", "four"}};
    const depot_files lib4 = {{"lib.so", "library four"}};
    make_depot(4, "core", core4);
    make_depot(4, "app", app4);
    make_depot(4, "lib", lib4);
    publish(4, {{"core", {true, {}, false, false}}, {"app", {true, {"lib"}, true, false}}}, {key}, {}, {}, nginx.url());
    {
        status_recorder recorder;
        auto p = make_pipeline(recorder, key_pem);
        ASSERT_TRUE(p->check_for_updates());
        ASSERT_TRUE(recorder.wait_for(S::UPDATE_READY)) << nginx.log_text();
        p->promote_build();
    }

    // Build 5: app changed a little (a delta against 4), lib changed with
    // neither its delta nor its xz form served (the plain capsule after two
    // 404 pages), a depot that is not required and a locked one.
    depot_files app5 = app4;
    app5["app.dat"][1000] ^= 1;
    app5["doc/readme"] = "five";
    const depot_files core5 = {{"manifest.json", "{\"build\":5}"}, {"bin/tool", noise(70000, 1)}};
    const depot_files lib5 = {{"lib.so", "library five"}};
    make_depot(5, "core", core5);
    make_depot(5, "app", app5);
    make_depot(5, "lib", lib5);
    make_depot(5, "extra", {{"x", "never fetched"}});
    make_depot(5, "secret", {{"s", "locked"}});
    const auto published = publish(5,
                                   {{"core", {true, {}, false, false}},
                                    {"app", {true, {"lib"}, true, false}},
                                    {"secret", {false, {}, false, true}}},
                                   {key}, {4}, {}, nginx.url());
    std::map<std::string, publisher::published_depot> depots;
    for (const auto& depot : published.depots)
        depots[depot.name] = depot;
    ASSERT_EQ(1u, depots["lib"].delta_from_macs.size());
    fs::remove(m_www / "depots" / "5" / ("lib.delta-" + depots["lib"].delta_from_macs.at(0)));
    fs::remove(m_www / "depots" / "5" / "lib.xz");
    const std::size_t before = nginx.requests().size();

    status_recorder recorder;
    auto p = make_pipeline(recorder, key_pem);
    ASSERT_TRUE(p->check_for_updates());
    ASSERT_TRUE(recorder.wait_for(S::UPDATE_READY)) << nginx.log_text();
    const auto next = p->next_depository();
    p.reset();

    std::map<std::string, int> states;
    for (const auto& depot : next.depots())
        states[depot.name()] = depot.state();
    EXPECT_EQ((std::map<std::string, int>{{"core", updates::Depot::PRESENT},
                                          {"app", updates::Depot::PRESENT},
                                          {"lib", updates::Depot::PRESENT},
                                          {"extra", updates::Depot::ABSENT},
                                          {"secret", updates::Depot::LOCKED}}),
              states);
    EXPECT_EQ(core5, file_tree(depot_path(5, "core")));
    EXPECT_EQ(app5, file_tree(depot_path(5, "app")));
    EXPECT_EQ(lib5, file_tree(depot_path(5, "lib")));
    EXPECT_FALSE(fs::exists(depot_path(5, "extra")));
    EXPECT_FALSE(fs::exists(depot_path(5, "secret")));
    // Build 4's app and lib stay cached beside build 5's; core never is.
    std::set<std::string> cached;
    for (fs::directory_iterator it(m_storage / "cache"), end; it != end; ++it)
        cached.insert(it->path().filename().string());
    EXPECT_EQ(4u, cached.size());
    EXPECT_TRUE(cached.count(depots["app"].mac));
    EXPECT_TRUE(cached.count(depots["lib"].mac));
    EXPECT_FALSE(cached.count(depots["core"].mac));
    expect_clean_storage();

    // What nginx answered for build 5, in the order asked per depot.
    std::map<std::string, std::vector<std::string>> asked;
    const auto lines = nginx.requests();
    for (std::size_t i = before; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const auto prefix = std::string("GET /depots/5/");
        if (line.rfind(prefix, 0) != 0)
            continue;
        const std::string rest = line.substr(prefix.size());
        const std::string file = rest.substr(0, rest.find(' '));
        const std::string name = file.substr(0, file.find('.'));
        asked[name].push_back(file.substr(name.size()) + rest.substr(rest.find(' ')));
    }
    const std::string app_delta = ".delta-" + depots["app"].delta_from_macs.at(0);
    const std::string lib_delta = ".delta-" + depots["lib"].delta_from_macs.at(0);
    EXPECT_EQ((std::vector<std::string>{app_delta + " 200", ".sig 200"}), asked["app"]);
    EXPECT_EQ((std::vector<std::string>{".xz 200", ".sig 200"}), asked["core"]);
    EXPECT_EQ((std::vector<std::string>{lib_delta + " 404", ".xz 404", " 200", ".sig 200"}), asked["lib"]);
    EXPECT_EQ(0u, asked.count("extra"));
    EXPECT_EQ(0u, asked.count("secret"));

    // The reports: the check, the download, then ready, never an error.
    const auto reported = recorder.states();
    ASSERT_GE(reported.size(), 4u);
    EXPECT_EQ(S::CHECKING_FOR_UPDATES, reported[0]);
    EXPECT_EQ(S::UPDATE_AVAILABLE, reported[1]);
    EXPECT_EQ(S::UPDATE_DOWNLOADING, reported[2]);
    EXPECT_EQ(S::UPDATE_READY, reported.back());
    EXPECT_EQ(0, std::count(reported.begin(), reported.end(), S::UPDATER_ERROR));

    // nginx stops on request.
    const int status = nginx.stop();
    EXPECT_EQ(0, status) << nginx.log_text();
}

}  // namespace
}  // namespace vyro::pipeline::testing
