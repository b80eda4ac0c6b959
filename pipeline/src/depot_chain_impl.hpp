#pragma once
// The state a depot chain's steps share (depot_chain.hpp), and the steps
// themselves: the chain's lifecycle (depot_chain.cpp) starts them, each on a
// thread of its own, and the decoding, hashing, writing and unpacking steps
// (depot_chain_steps.cpp) run there. Private to those two files.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "depot_chain.hpp"
#include "vyro/kit/logger.hpp"
#include "vyro/pipeline/kelvra_capsule.hpp"

namespace vyro::pipeline {

struct depot_chain::impl {
    explicit impl(settings s_in) : s(std::move(s_in)) {}

    settings s;
    bool encrypted = false;
    std::string staging_name;
    std::string capsule_name;
    vyro::kit::directory staging;
    vyro::kit::unique_fd capsule_file;
    bool started = false;
    bool finished = false;
    // This process's claim on the key's names, from start() on.
    std::shared_ptr<void> claim;

    std::shared_ptr<chunk_pool> input_pool;
    std::shared_ptr<chunk_pool> plain_pool;    // decrypted, before decoding
    std::shared_ptr<chunk_pool> capsule_pool;  // decoded
    std::unique_ptr<chunk_channel> input;
    std::unique_ptr<chunk_channel> plain;
    chunk_channel* capsule = nullptr;  // input, plain or decoded
    std::unique_ptr<chunk_channel> decoded;
    std::vector<std::thread> threads;
    std::size_t capsule_readers = 0;

    mutable std::mutex mutex;
    // The transfer file's writer is done with this many input bytes (under
    // `mutex`); `transfer_synced` tells each step, and a failure.
    std::condition_variable transfer_synced;
    std::uint64_t transfer_consumed = 0;
    bool writes_transfer = false;
    std::string failure;
    bool damaged = false;
    std::atomic<bool> has_failed{false};
    std::atomic<std::uint64_t> capsule_produced{0};
    std::atomic<std::uint64_t> capsule_unpacked{0};
    std::atomic<std::uint64_t> input_taken{0};

    // What the steps leave when they end well.
    std::string digest;
    std::vector<std::string> files;

    void fail(const std::string& text, bool is_damage)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (failure.empty()) {
                failure = text;
                damaged = is_damage;
            }
            has_failed = true;
        }
        transfer_synced.notify_all();
        for (const auto& pool : {input_pool, plain_pool, capsule_pool})
            if (pool)
                pool->cancel();
        for (chunk_channel* channel : {input.get(), plain.get(), decoded.get()})
            if (channel)
                channel->cancel();
    }

    // Runs one step, turning its failures into the chain's.
    template <typename body_t>
    void step(const char* name, body_t body)
    {
        try {
            body();
        } catch (const chain_cancelled&) {
        } catch (const capsule_exception& e) {
            fail(e.what(), true);
        } catch (const nlohmann::json::exception& e) {
            fail(std::string("Capsule header is not the expected JSON: ") + e.what(), true);
        } catch (const std::exception& e) {
            fail(e.what(), false);
        } catch (...) {
            fail(std::string("unknown failure in ") + name, false);
        }
    }

    // Runs one step on a thread of its own.
    void run_step(const char* name, std::function<void()> body)
    {
        threads.emplace_back([this, name, body = std::move(body)] { step(name, body); });
    }

    // The capsule must never be larger than the build details say.
    void count_capsule(std::size_t n)
    {
        const std::uint64_t total = capsule_produced += n;
        const std::uint64_t size = s.context.size();
        if (size > 0 && total > size) {
            const std::string text = "Capsule of depot '" + s.context.depot_name() +
                                     "' exceeds its announced size of " + std::to_string(size) + " bytes!";
            // Recorded here: a step that reaches this through a stream (the
            // patcher's output) would report only that the stream failed.
            fail(text, true);
            throw capsule_exception(text);
        }
    }

    // The steps, each reading its channel as `reader` until it ends; a
    // failure throws, and step() makes it the chain's.
    void decrypt_step(std::size_t reader, chunk_channel& out, chunk_pool& pool);
    void xz_step(chunk_channel& in, std::size_t reader);
    void patch_step(chunk_channel& in, std::size_t reader);
    void hash_step(std::size_t reader, bool counts);
    void write_step(std::size_t reader);
    void transfer_step(std::size_t reader);
    void unpack_step(std::size_t reader);

    void remove_leftovers()
    {
        std::error_code ec;
        staging = vyro::kit::directory();
        capsule_file.reset();
        if (!s.downloads)
            return;
        for (const std::string& name : {staging_name, capsule_name}) {
            if (name.empty())
                continue;
            if (!s.downloads.remove_all(name, ec) && ec)
                VYRO_LOG_ERROR("pipeline", "Failed to remove '%s/%s': %s\n", s.downloads.path().c_str(), name.c_str(),
                               ec.message().c_str());
        }
    }

    void join()
    {
        for (auto& thread : threads)
            if (thread.joinable())
                thread.join();
        threads.clear();
    }
};

}  // namespace vyro::pipeline
