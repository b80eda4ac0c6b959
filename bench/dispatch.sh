#!/usr/bin/env bash
# Dispatch queue and reader/writer lock beside their standard counterparts,
# each side its own process (dispatch_bench with one benchmark), interleaved
# pairs. The time of a side is the benchmark's own wall time per iteration
# (process start left out); the CPU column is the process's user + system
# time per iteration, which for the lock shows what spinning costs beside
# what it saves. Prints Markdown
# table rows (see bench/benchlib.py).
#   VYRO_BENCH_BIN  folder of the benchmark programs (bench/run sets it)
set -euo pipefail
# --help: the usage above, and nothing else.
for arg; do case $arg in --) break ;; -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
cd "$(dirname "$0")/.."
bin=${VYRO_BENCH_BIN:-$PWD/build-bench/bench}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

PYTHONPATH="$PWD/bench" python3 - "$bin" "$work" <<'PYTHON'
import json, os, statistics, sys
from benchlib import cores, pair_count, peak_rss_kib, side, wait_for_quiet

bin, work = sys.argv[1], sys.argv[2]

def program(name):
    out = os.path.join(work, name + ".json")
    def check(path):
        runs = [b for b in json.load(open(path))["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
        if len(runs) != 1 or runs[0].get("error_occurred"):
            sys.exit("bench: %s did not run" % name)
    return side(name, [os.path.join(bin, "dispatch_bench"), "--benchmark_filter=^%s/" % name,
                       "--benchmark_format=json", "--benchmark_out=" + out, "--benchmark_out_format=json"],
                output=out, check=check)

def timing(s):
    """Seconds of wall time per iteration, and the iteration count."""
    run = json.load(open(s.output))["benchmarks"][0]
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[run["time_unit"]]
    return run["real_time"] * unit, run["iterations"]

pairs = [
    ("dispatch queue, 1M empty jobs", "BM_dispatch_dp_queue", "boost::asio::thread_pool",
     "BM_dispatch_asio_thread_pool"),
    ("rw lock, 8 readers + 1 writer", "BM_lock_rw_lockable", "pthread_rwlock (prefer writer)",
     "BM_lock_pthread_rwlock"),
]
for title, ours_name, ref_label, ref_name in pairs:
    at_start = wait_for_quiet()
    ours, ref = program(ours_name), program(ref_name)
    rows = []
    for i in range(pair_count()):
        order = (ours, ref) if i % 2 == 0 else (ref, ours)
        got = {}
        for s in order:
            _, cpu, rss = s.run()
            wall, iterations = timing(s)
            got[s is ours] = (wall, cpu / iterations, rss)
        rows.append(got)
    ratios = [r[False][0] / r[True][0] for r in rows]
    med = lambda side_, k: statistics.median(r[side_][k] for r in rows)
    print("| %s | per iteration | %.4f | %.3f | %s | %.4f | %.3f | %.2f | %.2f | | %.1f MiB | %.2f | %s |" %
          (title, med(True, 0), med(True, 1), ref_label, med(False, 0), med(False, 1), min(ratios),
           statistics.median(ratios), peak_rss_kib(ours) / 1024.0, at_start, cores()), flush=True)
PYTHON
