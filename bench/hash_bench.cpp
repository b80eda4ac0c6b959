// File digests over one large file: the hexadecimal SHA-256 of
// vyro::util::crypto and the raw digest of the depot verifier.
//
//   hash_bench sha256 FILE        prints the hexadecimal SHA-256 of FILE
//   hash_bench calc_digest FILE   the same through the depot verifier
//
// bench/hash.sh runs the commands beside `openssl dgst -sha256`. Without a
// command the Google Benchmark cases below hash the file in VYRO_HASH_FILE.

#include "vyro/util/crypto.hpp"
#include "vyro/util/depot_verifier.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string hash_file()
{
    const char* path = std::getenv("VYRO_HASH_FILE");
    return path ? path : "";
}

void file_sha256(benchmark::State& state)
{
    const std::string file = hash_file();
    for (auto _ : state) {
        const std::string digest = vyro::util::crypto::sha256(boost::filesystem::path(file));
        if (digest.empty())
            state.SkipWithError("cannot hash VYRO_HASH_FILE");
        benchmark::DoNotOptimize(digest);
    }
}

void calc_digest(benchmark::State& state)
{
    const std::string file = hash_file();
    for (auto _ : state) {
        const std::string digest = vyro::util::depot_verifier_rsa::calc_digest(file);
        if (digest.empty())
            state.SkipWithError("cannot hash VYRO_HASH_FILE");
        benchmark::DoNotOptimize(digest);
    }
}

BENCHMARK(file_sha256)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(calc_digest)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

std::string hex(const std::string& raw)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && argv[1][0] != '-') {
        std::string digest;
        if (std::strcmp(argv[1], "sha256") == 0)
            digest = vyro::util::crypto::sha256(boost::filesystem::path(argv[2]));
        else if (std::strcmp(argv[1], "calc_digest") == 0)
            digest = hex(vyro::util::depot_verifier_rsa::calc_digest(argv[2]));
        if (digest.empty()) {
            std::fprintf(stderr, "hash_bench: cannot hash %s\n", argv[2]);
            return 1;
        }
        std::printf("%s\n", digest.c_str());
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
