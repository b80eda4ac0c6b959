#!/usr/bin/env bash
# Router request round trip beside a two-hop condition-variable ping-pong
# (p50/p99 in microseconds), and callback throughput with 1, 4 and 16
# senders. Five rounds, the runs of a round in random order; a round's ratio
# is our time over the ping-pong's (below 1.0: ours is faster; the aim for
# p99 is at most 3), and the median of the rounds is printed.
# Needs VYRO_BENCH_BIN (set by bench/run) or a build-bench/ folder.
# VYRO_BENCH_CPUS: run pinned to these CPUs (taskset list, e.g. 6,7).
set -euo pipefail
# --help: the usage above, and nothing else.
for arg; do case $arg in --) break ;; -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
cd "$(dirname "$0")/.."
bin=${VYRO_BENCH_BIN:-$PWD/build-bench/bench}
json=$(mktemp)
trap 'rm -f "$json"' EXIT
pin=()
if [ -n "${VYRO_BENCH_CPUS:-}" ]; then pin=(taskset -c "$VYRO_BENCH_CPUS"); fi
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores${VYRO_BENCH_CPUS:+, pinned to CPUs $VYRO_BENCH_CPUS}"
"${pin[@]}" "$bin/router_bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_format=json --benchmark_out="$json" --benchmark_out_format=json >/dev/null
python3 - "$json" <<'PY'
import json, statistics, sys
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type", "iteration") != "iteration":
        continue
    runs.setdefault(b.get("run_name", b["name"]), {})[b.get("repetition_index", 0)] = b
ours = runs["BM_router_round_trip/real_time"]
tool = runs["BM_condvar_ping_pong/real_time"]
rounds = sorted(set(ours) & set(tool))
for key, aim in (("p50_us", ""), ("p99_us", " (aim <= 3)")):
    ratios = [ours[r][key] / tool[r][key] for r in rounds]
    print(f"round trip {key[:3]}: router {statistics.median(ours[r][key] for r in rounds):.1f} us, "
          f"condvar ping-pong {statistics.median(tool[r][key] for r in rounds):.1f} us, "
          f"router/ping-pong min {min(ratios):.2f} median {statistics.median(ratios):.2f} "
          f"max {max(ratios):.2f} over {len(ratios)} rounds{aim}")
for senders in (1, 4, 16):
    rates = [run["items_per_second"] for run in runs[f"BM_router_throughput/{senders}/real_time"].values()]
    print(f"throughput, {senders} sender(s): {statistics.median(rates) / 1000:.0f} k requests/s")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
