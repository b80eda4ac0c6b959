#!/usr/bin/env bash
# Depot processing beside the best standard tools doing the same work, at
# 64 MiB and 1 GiB (see bench/benchlib.py for how pairs are run and checked):
#   VCDIFF decode   beside  xdelta3 -d -n -B 8388608 (both skip the checksums)
#                   and     xdelta3 -d (both verify the Adler-32 checksums)
#   AES-128-GCM     beside  evp_gcm_reference (OpenSSL EVP, tag checked, 1 MiB I/O)
#   xz              beside  xz -dc -T1 --ignore-check
#   capsule unpack  beside  tar -b 2048 -x -m --no-same-owner, on a build's
#                   tree (about ten files to a folder); at 64 MiB also on a
#                   tree of almost a folder per file (no aim: the worst case)
# Prints Markdown table rows.
#   VYRO_BENCH_BIN   folder holding depot_steps and the one-step programs
#                    depot_patch, depot_xz, depot_decrypt, depot_unpack
#                    (bench/run sets it)
#   VYRO_BENCH_DIR   scratch folder (default: a new folder under /var/tmp,
#                    which is on disk like the product's storage folder,
#                    where /tmp may be a tmpfs); about 7 GiB are needed at
#                    1 GiB
#   VYRO_BENCH_QUICK=1  64 MiB only
#   VYRO_BENCH_STEPS  the steps to compare (default: "vcdiff aes xz unpack")
set -euo pipefail
# --help: the usage above, and nothing else.
for arg; do case $arg in --) break ;; -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
cd "$(dirname "$0")/.."
bin="${VYRO_BENCH_BIN:-$PWD/build-bench/bench}"
for program in depot_steps depot_patch depot_xz depot_decrypt depot_unpack; do
  [ -x "$bin/$program" ] || { echo "depot.sh: $bin/$program not built (run bench/run)" >&2; exit 1; }
done
work="$(mktemp -d "${VYRO_BENCH_DIR:-/var/tmp}/vyro_depot_bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
echo "work folder on $(stat -f -c %T "$work")"

PYTHONPATH="$PWD/bench" python3 - "$bin" "$work" <<'PYTHON'
import os, subprocess, sys
from benchlib import MiB, compare, make, remove, same_file, side, sizes_mib

bin, work = sys.argv[1], sys.argv[2]
steps = os.path.join(bin, "depot_steps")  # makes capsules
def step(name):
    """The program of one step: it loads only that step's libraries."""
    return os.path.join(bin, "depot_" + name)
gcm = os.path.join(bin, "evp_gcm_reference")

def path(name):
    return os.path.join(work, name)

wanted = os.environ.get("VYRO_BENCH_STEPS", "vcdiff aes xz unpack").split()

def run(cmd):
    subprocess.run(cmd, check=True)

def vcdiff(mib, size):
    # -- VCDIFF ---------------------------------------------------------------
    make("mixed", size, path("source"))
    make("edited", path("source"), path("target"))
    run(["xdelta3", "-e", "-f", "-B", str(size), "-s", path("source"), path("target"), path("delta")])
    ours = side("depot_steps patch", [step("patch"), "patch", path("source"), path("delta"), path("out.ours")],
                output=path("out.ours"), check=same_file(path("target")))
    ref = side("xdelta3 -d -n -B 8388608",
               ["xdelta3", "-d", "-n", "-f", "-B", "8388608", "-s", path("source"), path("delta"), path("out.ref")],
               output=path("out.ref"), check=same_file(path("target")))
    compare("VCDIFF decode, no checksums", size, ours, ref, ">= 1.2 at 1 GiB", rss_aim_mib=128)
    ours = side("depot_steps patch-checked",
                [step("patch"), "patch-checked", path("source"), path("delta"), path("out.ours")],
                output=path("out.ours"), check=same_file(path("target")))
    ref = side("xdelta3 -d", ["xdelta3", "-d", "-f", "-s", path("source"), path("delta"), path("out.ref")],
               output=path("out.ref"), check=same_file(path("target")))
    compare("VCDIFF decode, Adler-32 checked", size, ours, ref, "", rss_aim_mib=128)
    for name in ("source", "target", "delta", "out.ours", "out.ref"):
        remove(path(name))


def aes(mib, size):
    # -- AES-128-GCM ----------------------------------------------------------
    key, iv = "000102030405060708090a0b0c0d0e0f", "a0a1a2a3a4a5a6a7a8a9aaab"
    make("random", size, path("plain"))
    run([gcm, "seal", key, iv, path("plain"), path("sealed")])
    ours = side("depot_steps decrypt", [step("decrypt"), "decrypt", path("sealed"), path("out.ours"), key, iv],
                output=path("out.ours"), check=same_file(path("plain")))
    ref = side("evp_gcm_reference open", [gcm, "open", key, iv, path("sealed"), path("out.ref")],
               output=path("out.ref"), check=same_file(path("plain")))
    compare("AES-128-GCM decrypt", size, ours, ref, ">= 0.9", rss_aim_mib=128)
    for name in ("plain", "sealed", "out.ours", "out.ref"):
        remove(path(name))


def xz(mib, size):
    # -- xz -------------------------------------------------------------------
    make("mixed", size, path("plain"))
    run(["xz", "-2", "-T4", "-k", "-f", path("plain")])
    ours = side("depot_steps xz", [step("xz"), "xz", path("plain.xz"), path("out.ours")],
                output=path("out.ours"), check=same_file(path("plain")))
    ref = side("xz -dc -T1 --ignore-check", ["xz", "-dc", "-T1", "--ignore-check", path("plain.xz")],
               stdout=path("out.ref"), check=same_file(path("plain")))
    compare("xz decompress", size, ours, ref, ">= 0.95", rss_aim_mib=128)
    for name in ("plain", "plain.xz", "out.ours", "out.ref"):
        remove(path(name))


def unpack(mib, size):
    # -- Capsule unpacking ------------------------------------------------------
    shapes = [("tree", ">= 1.0")]
    if mib == 64:
        shapes.append(("sparse-tree", ""))
    for shape, aim in shapes:
        tree = path("tree")
        make(shape, size, tree)
        files = sum(len(names) for _, _, names in os.walk(tree))
        folders = sum(len(names) for _, names, _ in os.walk(tree))
        run(["tar", "-b", "2048", "-cf", path("tree.tar"), "-C", tree, "."])
        run([steps, "capsule", tree, path("tree.capsule")])

        def same_tree(folder):
            if subprocess.run(["diff", "-r", "--no-dereference", tree, folder]).returncode != 0:
                sys.exit("bench: %s differs from %s" % (folder, tree))

        ours = side("depot_steps unpack", [step("unpack"), "unpack", path("tree.capsule"), path("out.ours")],
                    output=path("out.ours"), check=same_tree)
        ref = side("tar -b 2048 -x -m --no-same-owner",
                   ["tar", "-b", "2048", "-x", "-m", "--no-same-owner", "-f", path("tree.tar"), "-C", path("out.ref")],
                   output=path("out.ref"), before=lambda: os.makedirs(path("out.ref")), check=same_tree)
        compare("capsule unpack (%d entries in %d folders)" % (files, folders), size, ours, ref, aim,
                rss_aim_mib=128)
        for name in ("tree", "tree.tar", "tree.capsule", "out.ours", "out.ref"):
            remove(path(name))


for mib in sizes_mib():
    for name in wanted:
        globals()[name](mib, mib * MiB)
PYTHON
