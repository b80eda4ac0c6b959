#!/usr/bin/env bash
# Router request round trip beside a two-hop condition-variable ping-pong
# (p50/p99 in microseconds; ratio = ping-pong time over ours, above 1.0: ours
# is faster), and callback throughput with 1, 4 and 16 senders.
# Needs VYRO_BENCH_BIN (set by bench/run) or a build-bench/ folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${VYRO_BENCH_BIN:-$PWD/build-bench/bench}
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bin/router_bench" --benchmark_format=json --benchmark_out="$json" --benchmark_out_format=json >/dev/null
python3 - "$json" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("run_type", "iteration") == "iteration"}
ours = runs["BM_router_round_trip/real_time"]
tool = runs["BM_condvar_ping_pong/real_time"]
for key in ("p50_us", "p99_us"):
    print(f"round trip {key[:3]}: router {ours[key]:.1f} us, condvar ping-pong {tool[key]:.1f} us, "
          f"ratio {tool[key] / ours[key]:.2f}")
for senders in (1, 4, 16):
    run = runs[f"BM_router_throughput/{senders}/real_time"]
    print(f"throughput, {senders} sender(s): {run['items_per_second'] / 1000:.0f} k requests/s")
PY
