#!/usr/bin/env bash
# The downloader beside `curl -o` on the same local update service, random
# (not sparse) content of 64 MiB and 1 GiB written to the same folder, whole
# processes interleaved; every file is compared with the served one. Prints
# Markdown table rows (see bench/benchlib.py).
#
# Over the loopback the service sends as fast as the processes take the
# bytes, so the rows measure the client's own cost. "download" times whole
# processes: the start of each (libraries, threads) counts, as it does for a
# program run once per file. "transfer only" times what each side reports
# of its transfer (download_bench's seconds, curl's time_total): a user's
# download runs inside a program that has started already. A user's
# download is also paced by the link: the row "at 1 Gbit/s" serves at
# 125 MB/s, where both sides should take the link's time and the CPU
# columns show what each costs meanwhile.
#   VYRO_BENCH_BIN    folder of the benchmark programs (bench/run sets it)
#   VYRO_SERVICE_BIN  the update service (default: beside the benchmarks)
#   VYRO_BENCH_QUICK=1  64 MiB only
#   VYRO_BENCH_DIR    scratch folder (default: a new folder under /var/tmp,
#                     on disk like a user's download folder)
set -euo pipefail
# --help: the usage above, and nothing else.
for arg; do case $arg in --) break ;; -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
cd "$(dirname "$0")/.."
bin=${VYRO_BENCH_BIN:-$PWD/build-bench/bench}
service=${VYRO_SERVICE_BIN:-$(dirname "$bin")/tools/update_service/vyro_update_service}
[ -x "$service" ] || { echo "download.sh: $service not built" >&2; exit 1; }

work=$(mktemp -d "${VYRO_BENCH_DIR:-/var/tmp}/vyro_download_bench.XXXXXX")
svc_pid=
cleanup() {
  if [ -n "$svc_pid" ]; then kill "$svc_pid" 2>/dev/null || true; wait "$svc_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/root" "$work/out"

# Pinned with both sides (see bench/benchlib.py).
${VYRO_BENCH_CPUS:+taskset -c "$VYRO_BENCH_CPUS"} "$service" --root "$work/root" > "$work/url" &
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


def reported(key):
    """The seconds a program printed as `key`=S (download_bench) or alone on
    its line (curl -w)."""
    def parse(text):
        for word in text.split():
            if word.startswith(key + "="):
                return float(word[len(key) + 1:])
        return float(text.split()[-1])
    return parse


def sides(target, served, in_process=False):
    """download_bench and curl -o fetching `target` into out/; with
    in_process, each side's time is what it reports of its transfer (the
    process's start and end left out)."""
    ours_out, ref_out = os.path.join(out, "ours"), os.path.join(out, "ref")
    ours = side("download_bench", [os.path.join(bin, "download_bench"), target, ours_out], output=ours_out,
                stdout=os.path.join(work, "ours.txt"), check=same_file(served),
                timed=reported("seconds") if in_process else None)
    ref = side("curl -o", ["curl", "-s", "-f", "-o", ref_out, "-w", "%{time_total}\\n", target], output=ref_out,
               stdout=os.path.join(work, "ref.txt"), check=same_file(served),
               timed=reported("") if in_process else None)
    return ours, ref


for mib in sizes_mib():
    size = mib * MiB
    name = "content-%d.bin" % mib
    served = os.path.join(work, "root", name)
    make("random", size, served)
    compare("download", size, *sides(url + "/" + name, served), aim=">= 0.95", rss_aim_mib=128)
    compare("download, transfer only", size, *sides(url + "/" + name, served, in_process=True), rss_aim_mib=128)
    if mib == 64:
        paced = "%s/%s?throttle=%d" % (url, name, 125000000)
        compare("download at 1 Gbit/s", size, *sides(paced, served), rss_aim_mib=128)
    os.remove(served)
PYTHON
