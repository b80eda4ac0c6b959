#!/usr/bin/env bash
# The downloader beside `curl -o` on the same local update service: a 1 GiB
# file (sparse, so the disk does not decide), best of five interleaved runs each. Prints
# the speed ratio (ours relative to curl; aim >= 0.9) and the downloader's
# peak memory for a 64 MiB and a 1 GiB file, which must be about the same.
#   VYRO_BENCH_BIN  folder of the benchmark programs (bench/run sets it)
#   VYRO_BENCH_SIZE_MIB  size of the large file (default 1024)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${VYRO_BENCH_BIN:-build-bench/bench}
service=${VYRO_SERVICE_BIN:-$(dirname "$bin")/tools/update_service/vyro_update_service}
size_mib=${VYRO_BENCH_SIZE_MIB:-1024}

work=$(mktemp -d)
svc_pid=
cleanup() {
  if [ -n "$svc_pid" ]; then kill "$svc_pid" 2>/dev/null || true; wait "$svc_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/root" "$work/out"
truncate -s "${size_mib}M" "$work/root/large.bin"
truncate -s 64M "$work/root/small.bin"

"$service" --root "$work/root" > "$work/url" &
svc_pid=$!
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.05; done
url=$(head -1 "$work/url")

best() { sort -n | head -1; }

curl_times=()
ours_times=()
for _ in 1 2 3 4 5; do
  curl_times+=("$(curl -s -o "$work/out/curl.bin" -w '%{time_total}' "$url/large.bin")")
  rm -f "$work/out/curl.bin"
  line=$(TMPDIR="$work/out" "$bin/download_bench" "$url/large.bin")
  ours_times+=("$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$line")")
  large_rss=$(sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p' <<<"$line")
done
small_line=$(TMPDIR="$work/out" "$bin/download_bench" "$url/small.bin")
small_rss=$(sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p' <<<"$small_line")

curl_best=$(printf '%s\n' "${curl_times[@]}" | best)
ours_best=$(printf '%s\n' "${ours_times[@]}" | best)
awk -v c="$curl_best" -v o="$ours_best" -v mib="$size_mib" 'BEGIN {
  printf "download %d MiB: curl %.3f s, downloader %.3f s, ratio %.2f (aim >= 0.9)\n", mib, c, o, c / o
}'
echo "downloader peak memory: ${small_rss} KiB for 64 MiB, ${large_rss} KiB for ${size_mib} MiB"
