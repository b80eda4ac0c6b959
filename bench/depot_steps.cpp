// The depot-processing steps as commands, so that bench/depot.sh can time
// them as whole processes beside the standard tools on the same files:
//
//   depot_steps patch   <source> <delta> <output>
//   depot_steps patch-checked <source> <delta> <output>   (Adler-32 verified)
//   depot_steps xz      <input.xz> <output>
//   depot_steps decrypt <input> <output> <key hex> <iv hex>
//   depot_steps unpack  <capsule> <folder>
//   depot_steps capsule <folder> <capsule>     (makes a capsule of a tree)
//
// A lean program (no benchmark library, only the libraries the steps use),
// so that its start costs about what a standard tool's does. depot.sh runs
// each step from a program of its own (depot_patch, depot_xz, depot_decrypt,
// depot_unpack: this file built with VYRO_ONE_STEP = 1 to 4), which loads
// only that step's libraries, as a standard tool loads only its own.

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vyro/pipeline/evp_decryptor.hpp"
#include "vyro/pipeline/kelvra_capsule.hpp"
#include "vyro/pipeline/xdelta_patcher.hpp"
#include "vyro/pipeline/xz_decompression.hpp"
#include "vyro/vcdiff/decoder.hpp"

#ifndef VYRO_ONE_STEP
#define VYRO_ONE_STEP 0  // every command
#endif
#define WITH_STEP(n) (VYRO_ONE_STEP == 0 || VYRO_ONE_STEP == (n))

namespace {

namespace fs = boost::filesystem;

#if WITH_STEP(1)
int patch(const char* source, const char* delta, const char* output, bool checked)
{
    std::ifstream source_in(source, std::ios::binary);
    std::ifstream delta_in(delta, std::ios::binary);
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    vyro::pipeline::xdelta_patcher(vyro::pipeline::xdelta_patcher::default_read_ahead, checked)
        .patch(&source_in, &delta_in, &out);
    out.close();
    return out ? 0 : 1;
}
#endif

#if WITH_STEP(0)
std::string le32(std::uint32_t v)
{
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}

int make_capsule(const fs::path& folder, const char* capsule)
{
    std::vector<fs::path> entries;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
        const auto st = fs::symlink_status(it->path());
        if (st.type() == fs::regular_file || st.type() == fs::symlink_file)
            entries.push_back(it->path());
    }
    nlohmann::json files = nlohmann::json::array();
    for (const auto& p : entries) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        nlohmann::json item{{"name", p.lexically_relative(folder).generic_string()}, {"mode", st.st_mode & 0777}};
        if (S_ISLNK(st.st_mode))
            item["link"] = fs::read_symlink(p).string();
        files.push_back(item);
    }
    const std::string header = nlohmann::json{{"files", files}}.dump();
    // Written in whole 1 MiB pieces, as tar -b 2048 writes its archive: the
    // page cache keeps a file in pieces as large as the writes that made it,
    // and both sides should unpack from equal inputs.
    constexpr std::size_t piece = 1u << 20;
    std::ofstream out(capsule, std::ios::binary | std::ios::trunc);
    std::string pending;
    auto put = [&](const std::string& bytes) {
        pending += bytes;
        std::size_t at = 0;
        for (; pending.size() - at >= piece; at += piece)
            out.write(pending.data() + at, static_cast<std::streamsize>(piece));
        pending.erase(0, at);
    };
    put(le32(0x20170110) + le32(static_cast<std::uint32_t>(header.size())) + header);
    for (const auto& p : entries) {
        if (fs::is_symlink(p)) {
            put(le32(0));
            continue;
        }
        std::ifstream in(p.string(), std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        put(le32(static_cast<std::uint32_t>(content.size())) + content);
    }
    out.write(pending.data(), static_cast<std::streamsize>(pending.size()));
    out.close();
    return out ? 0 : 1;
}
#endif

int command(int argc, char** argv)
{
    const std::string mode = argv[1];
#if WITH_STEP(1)
    if ((mode == "patch" || mode == "patch-checked") && argc == 5)
        return patch(argv[2], argv[3], argv[4], mode == "patch-checked");
#endif
#if WITH_STEP(2)
    if (mode == "xz" && argc == 4) {
        vyro::pipeline::xz_decompression().decompress(argv[2], argv[3]);
        return 0;
    }
#endif
#if WITH_STEP(3)
    if (mode == "decrypt" && argc == 6) {
        vyro::pipeline::decrypt_depot_file(argv[2], argv[3], argv[4], argv[5]);
        return 0;
    }
#endif
#if WITH_STEP(4)
    if (mode == "unpack" && argc == 4) {
        std::vector<std::string> files;
        vyro::pipeline::unpack_capsule(argv[2], argv[3], files);
        return 0;
    }
#endif
#if WITH_STEP(0)
    if (mode == "capsule" && argc == 4)
        return make_capsule(argv[2], argv[3]);
#endif
    std::cerr << "usage: see the head of depot_steps.cpp\n";
    return 2;
}

}  // namespace

// Peak resident memory of this program alone, from /proc (unlike the
// rusage figure, it does not carry over what the parent had before exec).
void print_peak_memory()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            std::cerr << "peak " << line.substr(6) << "\n";
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: see the head of depot_steps.cpp\n";
        return 2;
    }
    try {
        const int rc = command(argc, argv);
        if (std::getenv("VYRO_BENCH_PEAK") != nullptr)
            print_peak_memory();
        return rc;
    } catch (const std::exception& e) {
        std::cerr << "depot_steps: " << e.what() << "\n";
        return 1;
    }
}
