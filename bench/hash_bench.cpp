// File digests over one large file: the hexadecimal SHA-256 of
// vyro::util::crypto and the raw digest of the depot verifier. The file comes
// from VYRO_HASH_FILE; bench/hash.sh makes a 1 GiB one and compares the times
// with sha256sum and openssl dgst on the same file.

#include "vyro/util/crypto.hpp"
#include "vyro/util/depot_verifier.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

std::string hash_file() {
    const char* path = std::getenv("VYRO_HASH_FILE");
    return path ? path : "";
}

void file_sha256(benchmark::State& state) {
    const std::string file = hash_file();
    for (auto _ : state) {
        const std::string digest = vyro::util::crypto::sha256(boost::filesystem::path(file));
        if (digest.empty()) state.SkipWithError("cannot hash VYRO_HASH_FILE");
        benchmark::DoNotOptimize(digest);
    }
}

void calc_digest(benchmark::State& state) {
    const std::string file = hash_file();
    for (auto _ : state) {
        const std::string digest = vyro::util::depot_verifier_rsa::calc_digest(file);
        if (digest.empty()) state.SkipWithError("cannot hash VYRO_HASH_FILE");
        benchmark::DoNotOptimize(digest);
    }
}

BENCHMARK(file_sha256)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(calc_digest)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
