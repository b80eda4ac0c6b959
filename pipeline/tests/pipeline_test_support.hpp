#pragma once
// What the pipeline's tests share: a scratch file-system root with the
// shared updater storage folder (in a folder that is world-writable and
// sticky, as on a real machine), the local update service serving the channel's documents, a
// recorder of status reports, a log capture, and encryption of documents the
// way the update service does it.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "vyro/configuration/paths.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/testing/files.hpp"
#include "vyro/testing/log_capture.hpp"
#include "vyro/testing/scratch.hpp"
#include "vyro/pipeline/pipeline.hpp"
#include "vyro/tools/update_service.hpp"
#include "vyro/util/feature_flags.hpp"

namespace vyro::pipeline::testing {

namespace fs = boost::filesystem;
namespace updates = vyro::protocol::updates;

inline std::string hex_sha256(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

inline std::string unhex(const std::string& hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The update service's encryption of a document: AES-128-GCM under the first
// 16 bytes of SHA-256(password), IV the first 12 bytes of SHA-256("quarvoiv"),
// ciphertext only, no tag.
inline std::string encrypt_document(const std::string& plain, const std::string& password)
{
    const std::string key = unhex(hex_sha256(password).substr(0, 32));
    const std::string iv = unhex(hex_sha256("quarvoiv").substr(0, 24));
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out(plain.size() + 16, '\0');
    int length = 0;
    EXPECT_EQ(1, EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr));
    EXPECT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr));
    EXPECT_EQ(1, EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                    reinterpret_cast<const unsigned char*>(iv.data())));
    EXPECT_EQ(1,
              EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &length,
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

using vyro::testing::file_mode;
using vyro::testing::read_file;
using vyro::testing::write_file;

// Every status report a pipeline published, in order.
class status_recorder {
public:
    pipeline::status_callback_t callback()
    {
        return [this](updates::Status& status) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_reports.push_back(status);
            m_condition.notify_all();
        };
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.clear();
    }

    std::vector<updates::Status> reports() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }

    std::vector<int> states() const
    {
        std::vector<int> out;
        for (const auto& report : reports())
            out.push_back(report.state());
        return out;
    }

    // Waits at most `timeout` for a report that `wanted` takes; false when
    // none came or an error report came first or meanwhile.
    bool wait_until(const std::function<bool(const updates::Status&)>& wanted, std::chrono::seconds timeout)
    {
        const auto is_error = [](const updates::Status& report) {
            return report.state() == updates::Status::UPDATER_ERROR;
        };
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_condition.wait_for(lock, timeout, [&] {
            return std::any_of(m_reports.begin(), m_reports.end(),
                               [&](const updates::Status& report) { return wanted(report) || is_error(report); });
        }) && std::none_of(m_reports.begin(), m_reports.end(), is_error);
    }

    // The first report in `state`, waiting for it at most 30 s; an error
    // report ends the wait early.
    bool wait_for(int state, updates::Status* found = nullptr)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool seen = m_condition.wait_for(lock, std::chrono::seconds(30), [&] {
            for (const auto& report : m_reports)
                if (report.state() == state || report.state() == updates::Status::UPDATER_ERROR)
                    return true;
            return false;
        });
        if (seen && found != nullptr)
            for (const auto& report : m_reports)
                if (report.state() == state) {
                    *found = report;
                    break;
                }
        if (!seen)
            return false;
        for (const auto& report : m_reports)
            if (report.state() == state)
                return true;
        for (const auto& report : m_reports)
            ADD_FAILURE() << "reported " << report.state() << " " << report.error_code() << " '"
                          << report.error_message() << "'";
        return false;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_condition;
    std::vector<updates::Status> m_reports;
};

class pipeline_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_storage = vyro::paths::updater_storage_directory();
        fs::create_directories(m_storage);
        // Every user may reach the storage folder; as on a real machine its
        // parent is writable by everyone, and the storage folder itself is
        // the running user's and nobody else's (the trust rule, kit/trust.hpp).
        for (fs::path p = m_storage; p != m_root.parent_path(); p = p.parent_path())
            ::chmod(p.c_str(), 0755);
        ::chmod(m_storage.parent_path().c_str(), 01777);

        m_www = m_root / "www";
        fs::create_directories(m_www);
        m_service = std::make_unique<vyro::tools::update_service>(m_www);
        m_service->start();

        // As in the installer, the feature flags exist before any pipeline.
        vyro::util::feature_flags::features::create_singleton();
        plant_channel("public");
    }

    void TearDown() override
    {
        vyro::util::feature_flags::features::destroy_singleton();
        vyro::kit::logger_manager::instance().set_level(vyro::kit::logger_manager::default_level);
        m_service->stop();
    }

    // "pipeline.json" naming the local service and the channel.
    void plant_channel(const std::string& name, const std::string& password = "")
    {
        nlohmann::json document;
        document["currentChannel"] = {{"name", name}, {"password", password}, {"pipelineHost", m_service->url()}};
        write_file(storage("pipeline.json"), document.dump(2), password.empty() ? 0644 : 0600);
    }

    fs::path storage(const std::string& name) const { return m_storage / name; }

    fs::path channel_folder(const std::string& channel = "public") const
    {
        return m_www / "pipeline/v1/update/quarvo6/osx" / channel;
    }

    void serve_summary(const std::string& body, const std::string& channel = "public")
    {
        write_file(channel_folder(channel) / "update.json", body);
    }

    void serve_details(const std::string& body, const std::string& channel = "public")
    {
        write_file(channel_folder(channel) / "details.json", body);
    }

    // The summary and details of a build with the depots given.
    void serve_build(int build_id, const std::vector<nlohmann::json>& depot_list, const std::string& channel = "public")
    {
        nlohmann::json depots = nlohmann::json::array();
        for (const auto& entry : depot_list)
            depots.push_back(entry);
        serve_summary(nlohmann::json{{"buildId", build_id}, {"version", "1.0"}}.dump(), channel);
        serve_details(nlohmann::json{{"buildId", build_id},
                                     {"version", "1.0." + std::to_string(build_id)},
                                     {"branch", "main"},
                                     {"depots", depots}}
                          .dump(),
                      channel);
    }

    static nlohmann::json depot(const std::string& name, const std::string& key = "",
                                const std::vector<std::string>& depends_on = {})
    {
        nlohmann::json entry = {{"name", name},
                                {"url", "https://depots.example/" + name},
                                {"size", 1024},
                                {"cipherSuite", "none"},
                                {"mac", std::string(64, 'a')}};
        if (!key.empty())
            entry["key"] = key;
        if (!depends_on.empty())
            entry["dependsOn"] = depends_on;
        return entry;
    }

    void plant_current(const std::string& build_id)
    {
        updates::Depository build;
        build.set_build_id(build_id);
        build.set_version("installed");
        ASSERT_TRUE(pipeline::save_depository(build, storage("current.json")));
    }

    bool log_contains(const std::string& text, std::chrono::milliseconds wait = std::chrono::seconds(10)) const
    {
        return m_log.wait_for(text, wait);
    }

    const vyro::testing::scratch_root m_scratch_root{"pipeline-test"};
    const fs::path m_root = m_scratch_root.root();
    fs::path m_storage;
    fs::path m_www;
    std::unique_ptr<vyro::tools::update_service> m_service;
    vyro::testing::log_capture m_log{vyro::testing::log_capture::keep_level};
};

}  // namespace vyro::pipeline::testing
