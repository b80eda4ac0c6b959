#pragma once
// The delegate in a scratch file-system root: the shared storage folder, the
// local update service (which also answers the brand lookup), a main loop on
// its own thread, the window model, and captures of the delegate's log lines
// and notifications.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vyro/appkit/window_model.hpp"
#include "vyro/configuration/paths.hpp"
#include "vyro/kit/run_loop.hpp"
#include "vyro/osx/app_delegate.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/scratch.hpp"
#include "vyro/tools/update_service.hpp"

namespace vyro::osx::testing {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

using vyro::testing::read_file;
using vyro::testing::write_file;

class delegate_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_pkexec_uid.unset();
        m_sudo_uid.unset();
        // The storage folder as the pipeline makes it: this user's, 0755, in
        // a folder every user can write.
        m_storage = vyro::paths::updater_storage_directory();
        fs::create_directories(m_storage);
        for (fs::path p = m_storage; p != m_root.parent_path(); p = p.parent_path())
            ::chmod(p.c_str(), 0755);
        ::chmod(m_storage.parent_path().c_str(), 01777);

        m_www = m_root / "www";
        write_file(m_www / "brand", "Acme");
        m_service = std::make_unique<vyro::tools::update_service>(m_www);
        m_service->start();
        plant_channel();

        m_loop = std::make_shared<vyro::kit::run_loop>("quarvo_installer");
        m_loop_thread = std::thread([loop = m_loop] { loop->run(); });
    }

    void TearDown() override
    {
        m_loop->stop();
        m_loop_thread.join();
        m_delegate.reset();
        m_service->stop();
    }

    // The product's programs as this test run names them.
    static std::vector<std::string> product_programs()
    {
        const std::string run = std::to_string(::getpid());
        return {"qv_" + run, "qv_agent_" + run, "qv_updater_" + run, "qv_analytics_" + run};
    }

    void plant_channel()
    {
        write_file(m_storage / "pipeline.json",
                   R"({"currentChannel": {"name": "public", "password": "", "pipelineHost": ")" + m_service->url() +
                       "\"}}");
    }

    app_options options(std::vector<std::string> arguments)
    {
        app_options o;
        o.arguments = std::move(arguments);
        o.brand_url = m_service->url() + "/brand";
        o.post_to_main = [loop = m_loop](std::function<void()> work) { loop->post(std::move(work)); };
        o.on_terminated = [this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_terminations++;
            m_changed.notify_all();
        };
        o.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_log.push_back(line);
            m_changed.notify_all();
        };
        o.post_notification = [this](const std::string& name, const std::string& object) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_notifications.push_back(name + "|" + object);
        };
        // Names of this run's own: a test never ends a real program.
        o.product_process_names = product_programs();
        return o;
    }

    // Makes the delegate and runs its launch on the main loop; returns once
    // the launch has run and its first screen is shown.
    void launch(std::vector<std::string> arguments = {"quarvo_installer"})
    {
        if (m_delegate) {
            // A fresh application: the previous one ends first.
            if (!m_delegate->terminated())
                close_window();
            flush_main();
            m_delegate.reset();
        }
        m_window = std::make_unique<vyro::appkit::window_model>();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_terminations = 0;
            m_log.clear();
            m_notifications.clear();
        }
        m_delegate = std::make_unique<app_delegate>(*m_window, options(std::move(arguments)));
        m_window->set_button_action([this] { m_loop->post([this] { m_delegate->click_button(); }); });
        m_window->set_close_action([this] { m_loop->post([this] { m_delegate->terminate(); }); });
        m_loop->post([this] { m_delegate->application_did_finish_launching(); });
        flush_main();
        flush_main();
    }

    // Waits until everything posted to the main loop so far has run.
    void flush_main()
    {
        std::mutex mutex;
        std::condition_variable done;
        bool ran = false;
        m_loop->post([&] {
            std::lock_guard<std::mutex> lock(mutex);
            ran = true;
            done.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(done.wait_for(lock, 60s, [&] { return ran; }));
    }

    // Ends the delegate as closing the window does and waits for the end.
    void close_window()
    {
        m_window->close();
        ASSERT_TRUE(wait_terminated());
    }

    bool wait_terminated()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 60s, [&] { return m_terminations > 0; });
    }

    bool wait_screen(const std::string& screen)
    {
        return m_window->wait_for([&](const vyro::appkit::window_state& s) { return s.screen == screen; }, 60s);
    }

    bool wait_log(const std::string& line)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 60s, [&] { return count_locked(line) > 0; });
    }

    int log_count(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return count_locked(line);
    }

    std::vector<std::string> log() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_log;
    }

    std::vector<std::string> notifications() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notifications;
    }

    int terminations() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_terminations;
    }

    // A legacy bundle with the version text (none when empty optional).
    void plant_legacy(const std::string& bundle, const std::string& version)
    {
        write_file(m_root / bundle / "Contents/Info.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>CFBundleShortVersionString</key><string>" +
                       version + "</string></dict></plist>\n");
    }

    vyro::testing::scoped_environment m_pkexec_uid{"PKEXEC_UID"};
    vyro::testing::scoped_environment m_sudo_uid{"SUDO_UID"};
    const vyro::testing::scratch_root m_scratch_root{"installer-app"};
    const fs::path m_root = m_scratch_root.root();
    fs::path m_storage;
    fs::path m_www;
    std::unique_ptr<vyro::tools::update_service> m_service;
    std::shared_ptr<vyro::kit::run_loop> m_loop;
    std::thread m_loop_thread;
    std::unique_ptr<vyro::appkit::window_model> m_window = std::make_unique<vyro::appkit::window_model>();
    std::unique_ptr<app_delegate> m_delegate;

private:
    int count_locked(const std::string& line) const
    {
        int n = 0;
        for (const auto& entry : m_log)
            n += entry == line ? 1 : 0;
        return n;
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_log;
    std::vector<std::string> m_notifications;
    int m_terminations = 0;
};

}  // namespace vyro::osx::testing
