#!/usr/bin/env bash
# Local API server request throughput (GET routed to an endpoint and
# answered) beside a websocketpp echo server doing the equal framing work,
# 1 and 32 requests in flight, runs interleaved at random. Ratio = ours over
# the echo server's rate (1.0: as fast; the router's hop is the difference).
# With many in flight the router's throttled queues set the pace by design:
# a push onto a queue holding n waiting requests first sleeps 0 to n-1 ms.
# Needs VYRO_BENCH_BIN (set by bench/run) or a build-bench/ folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${VYRO_BENCH_BIN:-$PWD/build-bench/bench}
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bin/api_ws_bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.2 --benchmark_format=json --benchmark_out="$json" --benchmark_out_format=json >/dev/null
python3 - "$json" <<'PY'
import json, statistics, sys
rates = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type", "iteration") != "iteration":
        continue
    name = b["run_name"] if "run_name" in b else b["name"]
    rates.setdefault(name, []).append(b["items_per_second"])
for window in (1, 32):
    ours = statistics.median(rates[f"BM_api_server/{window}/real_time"])
    echo = statistics.median(rates[f"BM_websocketpp_echo/{window}/real_time"])
    print(f"{window:>2} in flight: api server {ours / 1000:.1f} k req/s, websocketpp echo {echo / 1000:.1f} k req/s, "
          f"ratio {ours / echo:.2f}")
PY
