#!/usr/bin/env bash
# File digests beside `openssl dgst -sha256`, whole processes on the same
# random file (kept in the page cache, so both sides measure hashing and
# reading), at 64 MiB and 1 GiB; every run's digest is checked. Prints
# Markdown table rows (see bench/benchlib.py).
#   crypto::sha256(path)             hash_bench sha256
#   depot_verifier_rsa::calc_digest  hash_bench calc_digest
#   VYRO_BENCH_BIN    folder of the benchmark programs (bench/run sets it)
#   VYRO_BENCH_QUICK=1  64 MiB only
set -euo pipefail
# --help: the usage above, and nothing else.
for arg; do case $arg in --) break ;; -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
cd "$(dirname "$0")/.."
bin=${VYRO_BENCH_BIN:-$PWD/build-bench/bench}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

PYTHONPATH="$PWD/bench" python3 - "$bin" "$work" <<'PYTHON'
import hashlib, os, sys
from benchlib import MiB, compare, make, side, sizes_mib

bin, work = sys.argv[1], sys.argv[2]
data = os.path.join(work, "data.bin")

def digest_is(expected):
    def check(path):
        text = open(path).read().split()
        if not text or text[0] != expected:
            sys.exit("bench: %s holds %r, not %s" % (path, text[:1], expected))
    return check

for mib in sizes_mib():
    size = mib * MiB
    make("random", size, data)
    h = hashlib.sha256()
    with open(data, "rb") as f:
        for piece in iter(lambda: f.read(MiB), b""):
            h.update(piece)
    expected = h.hexdigest()
    ref = side("openssl dgst -sha256", ["openssl", "dgst", "-sha256", "-r", data],
               stdout=os.path.join(work, "ref.txt"), check=digest_is(expected))
    for command, step in (("sha256", "SHA-256, crypto::sha256"), ("calc_digest", "SHA-256, calc_digest")):
        ours = side("hash_bench " + command, [os.path.join(bin, "hash_bench"), command, data],
                    stdout=os.path.join(work, "ours.txt"), check=digest_is(expected))
        compare(step, size, ours, ref, ">= 0.95", rss_aim_mib=128)
    os.remove(data)
PYTHON
