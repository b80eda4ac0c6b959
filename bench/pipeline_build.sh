#!/usr/bin/env bash
# The whole road: a build brought to UPDATE_READY by the pipeline
# (`pipeline_build_bench run`: the update check, the transfer, decryption,
# decompression or patching, the digest, the capsule's copy and the
# unpacking, all of them), beside each stage of the same road done alone by
# its fastest standard tool on the same bytes from the same server:
#   transfer     curl -s -f -o (the served form)
#   decryption   evp_gcm_reference open (OpenSSL EVP, tag checked)
#   xz           xz -dc -T1 --ignore-check (the pipeline leaves the CRC-64 to
#                the SHA-256 as well)
#   patching     xdelta3 -d -n -B <source size> -s
#   digest       openssl dgst -sha256
#   unpacking    tar -b 2048 -x -m --no-same-owner (a tar of the same tree)
# Ours makes its output durable before it says so (every file and folder of
# the tree and the saved state that names it on the disk); the stages do
# not. So each road gives two rows: against the stages as they are, and
# against the same stages with their output made durable the same way (the
# tool, then `sync -f` on the file or tree it wrote: "curl -o + sync -f",
# "tar -x + sync -f"; the digest writes nothing to keep).
# Four roads, at 64 MiB and 1 GiB (VYRO_BENCH_QUICK=1: 64 MiB only):
#   plain         the capsule itself: the server has no xz form, so the
#                 pipeline's first request (for it) answers 404
#   xz            the xz form
#   encrypted xz  the xz form of a depot published encrypted
#   delta         a VCDIFF delta against the installed build's capsule
# The inputs are builds (bench/benchdata.py build, next-build: about ten
# files to a folder, 128 B to 2 MiB, every other file compressible like
# code, some links and programs) published by the build publisher with its
# settings (xz preset 6, CRC-64; `xdelta3 -e -D` deltas; AES-128-GCM under a
# random key), and kept below VYRO_BENCH_DIR/vyro_whole_build_inputs for
# later runs until the data's maker or the publisher changes (about 10 GB
# at 1 GiB; delete the folder to reclaim it).
#
# Server: nginx, one process with sendfile (VYRO_BENCH_SERVER=service: the
# local update service). The server, ours and every tool are pinned to the
# same cores: VYRO_BENCH_CPUS, else the last two this script may use.
#
# Interleaved pairs (VYRO_BENCH_PAIRS, at least 5) after one untimed round;
# the first pair runs ours first, the next the stages first. The reference
# of a pair is its slowest stage; the ratio is its wall time over ours (aim:
# >= 0.83, ours at most 1.2 times the slowest stage, no pair below 0.75).
# The row also shows the stages' times summed, as one machine would run
# them in sequence. Every side starts once what the runs before it wrote is
# on the disk (sync, not timed), so that none pays for another's
# writeback. Every run's tree is compared with the input (diff -r),
# every stage's output with its expected bytes. Each row waits for a load
# below 2 (at most VYRO_BENCH_WAIT seconds, default 900) and shows the load
# it began at and its cores; a note under it gives each stage's time, the
# pipeline's own time from the check to UPDATE_READY, and the bytes ours
# wrote and read through file system calls per payload byte (network
# excluded). Peak RSS is the pipeline process's own (VmHWM).
#   VYRO_BENCH_BIN    folder of the benchmark programs (bench/run sets it);
#                     the publisher and the update service are taken from
#                     the same build (VYRO_PUBLISHER_BIN, VYRO_SERVICE_BIN)
#   VYRO_BENCH_ROADS  the roads to run, comma-separated (default: all four)
#   VYRO_BENCH_TRACE=1  times nothing: counts the flushes and renames of one
#                     run of ours on each road (strace -f -c)
set -euo pipefail
# --help: the usage above, and nothing else.
for arg; do case $arg in --) break ;; -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
cd "$(dirname "$0")/.."
exec python3 bench/pipeline_build.py
