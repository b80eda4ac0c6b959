// The VCDIFF decoder in memory, without any file (the depot steps as whole
// processes are in depot_steps.cpp, timed by bench/depot.sh).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "vyro/vcdiff/decoder.hpp"

namespace {

// In memory: a delta of 64 one-MiB windows, each ADDing fresh bytes and
// copying a stretch of itself, decoded without any file.
void vcdiff_decode_in_memory(benchmark::State& state)
{
    auto varint = [](std::vector<std::uint8_t>& out, std::uint64_t v) {
        std::uint8_t digits[10];
        int n = 0;
        do {
            digits[n++] = v & 0x7f;
            v >>= 7;
        } while (v);
        while (n-- > 0)
            out.push_back(static_cast<std::uint8_t>(digits[n] | (n ? 0x80 : 0)));
    };
    const std::size_t half = 1 << 19;
    std::vector<std::uint8_t> delta{0xd6, 0xc3, 0xc4, 0x00, 0x00};
    for (int w = 0; w < 64; ++w) {
        std::vector<std::uint8_t> inst{1}, addr, body;
        varint(inst, half);
        inst.push_back(19);  // COPY, explicit size, SELF address
        varint(inst, half);
        varint(addr, 0);
        varint(body, 2 * half);
        body.push_back(0);
        varint(body, half);
        varint(body, inst.size());
        varint(body, addr.size());
        for (std::size_t i = 0; i < half; ++i)
            body.push_back(static_cast<std::uint8_t>(i * 7 + w));
        body.insert(body.end(), inst.begin(), inst.end());
        body.insert(body.end(), addr.begin(), addr.end());
        delta.push_back(0);
        varint(delta, body.size());
        delta.insert(delta.end(), body.begin(), body.end());
    }
    std::uint64_t produced = 0;
    for (auto _ : state) {
        vyro::vcdiff::decoder decoder;
        decoder.feed(delta.data(), delta.size());
        decoder.finish_input();
        for (;;) {
            const auto r = decoder.decode();
            if (r == vyro::vcdiff::result::output_ready) {
                produced += decoder.output_size();
                benchmark::DoNotOptimize(decoder.output_data());
                decoder.consume_output();
            } else if (r == vyro::vcdiff::result::finished || vyro::vcdiff::is_failure(r)) {
                break;
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(produced));
}
BENCHMARK(vcdiff_decode_in_memory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
