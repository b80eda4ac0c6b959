#!/usr/bin/env bash
# Root's fresh connection (handshake, greeting, GET of the server's own
# route) beside ten other users x 19 connections flooding each of the
# slowest 4 KiB JSON texts a shape rule lets through (numbers, unique keys,
# keys in the payload, floats, long decimals, escapes, exactly 64
# containers, 6 deep), and with no flood, in one run; then the numbers text
# from 48 users x 4 connections, and in bursts (10 users x 4 connections, 20
# texts each every 30 ms; 40 users x 1, 20 every 40 ms): p50, p99 and max
# of the probes per row (aim: p99 under 100 ms). The server in a host process
# (api_ws_host), the flooding users processes of uids no account or process
# has, picked at run time (setpriv; needs root). See bench/api_ws_flood.py.
# Not pinned: the flood needs the cores a machine's users have. Waits for a
# quiet machine (load below 2, bench/benchlib.py) first.
# Needs VYRO_BENCH_BIN (set by bench/run) or a build-bench/ folder.
# VYRO_BENCH_PROBES (default 100), VYRO_BENCH_USERS (10),
# VYRO_BENCH_CONNECTIONS (19), VYRO_BENCH_TEXTS (names, comma-separated),
# VYRO_BENCH_SPREADS (0 leaves out the numbers text's other spreads).
set -euo pipefail
# --help: the usage above, and nothing else.
for arg; do case $arg in --) break ;; -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
cd "$(dirname "$0")/.."
bin=${VYRO_BENCH_BIN:-$PWD/build-bench/bench}
python3 -c 'import sys; sys.path.insert(0, "bench"); import benchlib; benchlib.wait_for_quiet()'
exec python3 bench/api_ws_flood.py "$bin"
