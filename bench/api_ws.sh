#!/usr/bin/env bash
# Local API server request throughput (GET routed to an endpoint and
# answered) beside a websocketpp echo server doing the equal framing work:
# one client with 1 and with 32 requests in flight, and 32 clients with one
# each. Five rounds, the runs of a round in random order; a round's ratio is
# ours over the echo server's rate in that round (1.0: as fast; routing is
# the difference), and the median of the rounds is printed. The endpoint is
# quick (an idle queue answers on the connection's thread); the same handler
# answered on the router's workers is printed beside it.
# With 32 in flight on one connection the endpoint's throttled queue sets the
# pace by design (a push onto a queue holding n waiting requests pauses 0 to
# n-1 ms, which holds the connection's reading); the same run on a queue
# without the throttle is printed beside it.
# Needs VYRO_BENCH_BIN (set by bench/run) or a build-bench/ folder.
# VYRO_BENCH_CPUS: run pinned to these CPUs (taskset list, e.g. 6,7).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${VYRO_BENCH_BIN:-$PWD/build-bench/bench}
json=$(mktemp)
trap 'rm -f "$json"' EXIT
pin=()
if [ -n "${VYRO_BENCH_CPUS:-}" ]; then pin=(taskset -c "$VYRO_BENCH_CPUS"); fi
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores${VYRO_BENCH_CPUS:+, pinned to CPUs $VYRO_BENCH_CPUS}"
"${pin[@]}" "$bin/api_ws_bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.2 --benchmark_format=json --benchmark_out="$json" --benchmark_out_format=json >/dev/null
python3 - "$json" <<'PY'
import json, statistics, sys
rates = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type", "iteration") != "iteration":
        continue
    name = b.get("run_name", b["name"])
    rates.setdefault(name, {})[b.get("repetition_index", 0)] = b["items_per_second"]

def compare(label, ours_name, echo_name, aim):
    ours, echo = rates[ours_name], rates[echo_name]
    rounds = sorted(set(ours) & set(echo))
    ratios = [ours[r] / echo[r] for r in rounds]
    print(f"{label}: api server {statistics.median(ours.values()) / 1000:.1f} k req/s, "
          f"websocketpp echo {statistics.median(echo.values()) / 1000:.1f} k req/s, "
          f"ratio min {min(ratios):.2f} median {statistics.median(ratios):.2f} over {len(ratios)} rounds{aim}")

compare(" 1 in flight, 1 connection", "BM_api_server/1/real_time", "BM_websocketpp_echo/1/real_time",
        " (aim >= 0.8)")
compare(" 1 in flight, 1 connection, handler on the workers", "BM_api_server_on_workers/1/real_time",
        "BM_websocketpp_echo/1/real_time", "")
compare("32 connections, 1 in flight each", "BM_api_server/1/real_time/threads:32",
        "BM_websocketpp_echo/1/real_time/threads:32", " (aim >= 0.5)")
compare("32 in flight, 1 connection, throttled", "BM_api_server/32/real_time",
        "BM_websocketpp_echo/32/real_time", "")
compare("32 in flight, 1 connection, throttle off", "BM_api_server_unthrottled/32/real_time",
        "BM_websocketpp_echo/32/real_time", "")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
