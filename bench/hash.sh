#!/usr/bin/env bash
# File digests of 1 GiB beside the standard tools, as ratios (tool time / our
# time; above 1.0 means ours is faster, the aim is at least 0.9):
#   crypto::sha256(path)             beside  sha256sum
#   depot_verifier_rsa::calc_digest  beside  openssl dgst -sha256
# The file stays in the page cache, so both sides measure hashing and reading,
# not the disk. Each side runs three times; the best time counts.
#   VYRO_BENCH_BIN  folder of the benchmark programs (bench/run sets it)
#   VYRO_HASH_SIZE  bytes to hash (default 1 GiB)
set -euo pipefail
bin=${VYRO_BENCH_BIN:-build-bench/bench}
size=${VYRO_HASH_SIZE:-1073741824}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file=$work/data.bin

head -c "$size" /dev/urandom > "$file"
cat "$file" > /dev/null

best_of_three() {
  python3 - "$@" <<'PY'
import subprocess, sys, time
best = None
for _ in range(3):
    start = time.perf_counter()
    subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
print(f"{best:.6f}")
PY
}

# Seconds of our best repetition of one benchmark.
ours() {
  VYRO_HASH_FILE=$file "$bin/hash_bench" --benchmark_filter="^$1/" --benchmark_repetitions=3 \
    --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
runs = [b for b in json.load(sys.stdin)["benchmarks"] if b.get("run_type") == "iteration"]
if not runs or any(b.get("error_occurred") for b in runs):
    sys.exit("benchmark failed")
unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
print("%.6f" % min(b["real_time"] * unit[b["time_unit"]] for b in runs))'
}

# Both sides must agree before their times mean anything.
expected=$(sha256sum "$file" | cut -d' ' -f1)
[ "$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)" = "$expected" ]

report() {
  python3 -c "import sys; t, o = float(sys.argv[2]), float(sys.argv[3]); print(f'{sys.argv[1]}: ours {o:.3f} s, tool {t:.3f} s, ratio {t / o:.2f}')" "$@"
}
report "file sha256 vs sha256sum ($size bytes)" "$(best_of_three sha256sum "$file")" "$(ours file_sha256)"
report "calc_digest vs openssl dgst -sha256 ($size bytes)" "$(best_of_three openssl dgst -sha256 "$file")" \
  "$(ours calc_digest)"
