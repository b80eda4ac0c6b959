#!/usr/bin/env bash
# The downloader beside `curl -o` on the same local update service, random
# (not sparse) content of 64 MiB and 1 GiB written to the same folder, whole
# processes interleaved; every file is compared with the served one. Prints
# Markdown table rows (see bench/benchlib.py).
#   VYRO_BENCH_BIN    folder of the benchmark programs (bench/run sets it)
#   VYRO_SERVICE_BIN  the update service (default: beside the benchmarks)
#   VYRO_BENCH_QUICK=1  64 MiB only
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${VYRO_BENCH_BIN:-$PWD/build-bench/bench}
service=${VYRO_SERVICE_BIN:-$(dirname "$bin")/tools/update_service/vyro_update_service}
[ -x "$service" ] || { echo "download.sh: $service not built" >&2; exit 1; }

work=$(mktemp -d)
svc_pid=
cleanup() {
  if [ -n "$svc_pid" ]; then kill "$svc_pid" 2>/dev/null || true; wait "$svc_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/root" "$work/out"

"$service" --root "$work/root" > "$work/url" &
svc_pid=$!
PYTHONPATH="$PWD/bench" python3 - "$bin" "$work" <<'PYTHON'
import os, sys, time
from benchlib import MiB, compare, make, same_file, side, sizes_mib

bin, work = sys.argv[1], sys.argv[2]
deadline = time.monotonic() + 30
while not (os.path.exists(os.path.join(work, "url")) and open(os.path.join(work, "url")).read().strip()):
    if time.monotonic() > deadline:
        sys.exit("download.sh: the update service did not start")
    time.sleep(0.05)
url = open(os.path.join(work, "url")).read().split()[0]
out = os.path.join(work, "out")
for mib in sizes_mib():
    size = mib * MiB
    name = "content-%d.bin" % mib
    served = os.path.join(work, "root", name)
    make("random", size, served)
    ours = side("download_bench", [os.path.join(bin, "download_bench"), url + "/" + name, os.path.join(out, "ours")],
                output=os.path.join(out, "ours"), check=same_file(served))
    ref = side("curl -o", ["curl", "-s", "-f", "-o", os.path.join(out, "ref"), url + "/" + name],
               output=os.path.join(out, "ref"), check=same_file(served))
    compare("download", size, ours, ref, ">= 0.95", rss_aim_mib=128)
    os.remove(served)
PYTHON
