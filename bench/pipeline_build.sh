#!/usr/bin/env bash
# A whole build through the pipeline beside its slowest single stage. One
# depot of random content is published (capsule and channel documents by
# pipeline_build_bench, the xz form by the xz tool), served by the local
# update service, and brought to UPDATE_READY by `pipeline_build_bench run`
# (download, decompression, digest, caching, unpacking). Beside it, on the
# same bytes and the same server: `curl -o` of the xz form and
# `xz -dc -T1 --ignore-check` of it into a file; the slower of the two is the
# stage. Runs are interleaved pairs: 3 at 1 GiB and 5 at 64 MiB
# (VYRO_BENCH_QUICK=1: 64 MiB only). Prints each pair, the min and median of
# pipeline/stage, the pipeline's peak memory and the load.
# Aim: ratio <= 1.2, peak memory < 128 MiB.
#   VYRO_BENCH_BIN  folder of the benchmark programs (bench/run sets it)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${VYRO_BENCH_BIN:-build-bench/bench}
service=${VYRO_SERVICE_BIN:-$(dirname "$bin")/tools/update_service/vyro_update_service}

work=$(mktemp -d)
svc_pid=
cleanup() {
  if [ -n "$svc_pid" ]; then kill "$svc_pid" 2>/dev/null || true; wait "$svc_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www"
"$service" --root "$work/www" > "$work/url" &
svc_pid=$!
for _ in $(seq 200); do [ -s "$work/url" ] && break; sleep 0.05; done
url=$(head -1 "$work/url")

seconds() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }

# measure SIZE_MIB PAIRS BUILD_ID
measure() {
  local size=$1 pairs=$2 build=$3
  rm -rf "$work/input" && mkdir -p "$work/input"
  head -c "${size}M" /dev/urandom > "$work/input/data.bin"
  "$bin/pipeline_build_bench" publish "$work/input" "$work/www" "$url" "$build" app > /dev/null
  rm -rf "$work/input"
  local capsule="$work/www/depots/$build/app"
  xz -T0 -1 -c "$capsule" > "$capsule.xz.new" && mv "$capsule.xz.new" "$capsule.xz"

  local ratios=() rss=0
  for i in $(seq "$pairs"); do
    rm -rf "$work/run" && mkdir -p "$work/run"
    local line
    line=$(VYRO_FS_ROOT="$work/run" "$bin/pipeline_build_bench" run "$url")
    local ours run_rss
    ours=$(seconds seconds <<<"$line")
    run_rss=$(sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p' <<<"$line")
    [ "$run_rss" -gt "$rss" ] && rss=$run_rss
    rm -rf "$work/run"

    local curl_s xz_s
    curl_s=$(curl -s -o "$work/curl.out" -w '%{time_total}' "$url/depots/$build/app.xz")
    rm -f "$work/curl.out"
    xz_s=$( { TIMEFORMAT=%R; time xz -dc -T1 --ignore-check "$capsule.xz" > "$work/xz.out"; } 2>&1 )
    rm -f "$work/xz.out"
    local ratio
    ratio=$(awk -v o="$ours" -v c="$curl_s" -v x="$xz_s" 'BEGIN { s = c > x ? c : x; printf "%.2f", o / s }')
    ratios+=("$ratio")
    printf '%5d MiB pair %d: pipeline %.3f s, curl %.3f s, xz -dc %.3f s, ratio %s, peak rss %d KiB\n' \
      "$size" "$i" "$ours" "$curl_s" "$xz_s" "$ratio" "$run_rss"
  done
  local sorted
  sorted=$(printf '%s\n' "${ratios[@]}" | sort -n)
  local min median
  min=$(head -1 <<<"$sorted")
  median=$(sed -n "$(( (${#ratios[@]} + 1) / 2 ))p" <<<"$sorted")
  printf '%5d MiB build: pipeline/stage min %s, median %s over %d pairs; peak rss %d KiB (aim: <= 1.2, < 131072 KiB)\n' \
    "$size" "$min" "$median" "${#ratios[@]}" "$rss"
  rm -rf "$work/www/depots/$build"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
measure 64 5 1
if [ "${VYRO_BENCH_QUICK:-0}" != 1 ]; then
  measure 1024 3 2
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
