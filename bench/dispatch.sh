#!/usr/bin/env bash
# Dispatch queue and reader/writer lock beside their standard counterparts.
# Prints each ratio as the standard tool's time over ours (above 1.0: ours is
# faster). Needs VYRO_BENCH_BIN (set by bench/run) or a build-bench/ folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${VYRO_BENCH_BIN:-$PWD/build-bench/bench}
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bin/dispatch_bench" --benchmark_format=json --benchmark_out="$json" --benchmark_out_format=json >/dev/null
python3 - "$json" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("run_type", "iteration") == "iteration"}
pairs = [
    ("dispatch queue, 1M empty jobs", "BM_dispatch_dp_queue", "boost::asio::thread_pool", "BM_dispatch_asio_thread_pool"),
    ("rw lock, 8 readers + 1 writer", "BM_lock_rw_lockable", "pthread_rwlock (prefer writer)", "BM_lock_pthread_rwlock"),
]
for title, ours, tool_name, tool in pairs:
    print(f"{title}: ours {runs[ours]:.1f} ms, {tool_name} {runs[tool]:.1f} ms, ratio {runs[tool] / runs[ours]:.2f}")
PY
