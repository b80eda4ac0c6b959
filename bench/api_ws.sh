#!/usr/bin/env bash
# The local API server's websocket path as a user's program meets it: the
# server in a host process of its own (api_ws_host: router, background
# queue, server, the endpoint "api" and an ordinary endpoint), a websocketpp
# client (api_ws_client) and a websocketpp echo server (api_ws_echo, its
# answers padded to the size of the API server's answer on the same path),
# three processes, all pinned to the same two cores.
# Rows: one request in flight on the server's own route (GET
# "/remote_router_connections"), one on an endpoint answered by the
# router's workers (GET "/echo_workers"), and 32 connections with one
# request each on the server's own route. Interleaved pairs (the side that
# runs first alternates), each run VYRO_BENCH_SECONDS (default 1) long; a
# pair's ratio is ours over the echo server's rate (1.0: as fast); min and
# median over VYRO_BENCH_PAIRS pairs (default 7). Waits for a quiet machine
# (load below 2, bench/benchlib.py) before each row.
# Needs VYRO_BENCH_BIN (set by bench/run) or a build-bench/ folder.
# VYRO_BENCH_CPUS: the two CPUs (taskset list; default the last two).
set -euo pipefail
# --help: the usage above, and nothing else.
for arg; do case $arg in --) break ;; -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
cd "$(dirname "$0")/.."
bin=${VYRO_BENCH_BIN:-$PWD/build-bench/bench}
cores=$(nproc)
cpus=${VYRO_BENCH_CPUS:-$((cores > 1 ? cores - 2 : 0)),$((cores - 1))}
exec python3 - "$bin" "$cpus" <<'PY'
import os, statistics, subprocess, sys
sys.path.insert(0, "bench")
import benchlib

bin_dir, cpus = sys.argv[1], sys.argv[2]
pairs = int(os.environ.get("VYRO_BENCH_PAIRS", "7"))
seconds = os.environ.get("VYRO_BENCH_SECONDS", "1")
pin = ["taskset", "-c", cpus]


def serve(program, *args):
    process = subprocess.Popen(pin + [os.path.join(bin_dir, program), *args], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline().split()
    if len(line) != 2 or line[0] != "PORT":
        sys.exit("%s did not start" % program)
    return process, line[1]


def stop(process):
    process.stdin.write("stop\n")
    process.stdin.flush()
    process.wait(timeout=60)


def rate(port, path, connections, run_seconds=seconds):
    out = subprocess.run(pin + [os.path.join(bin_dir, "api_ws_client"), port, path, str(connections), "1",
                                run_seconds], check=True, capture_output=True, text=True).stdout.split()
    return float(out[1]), int(out[3])


host, host_port = serve("api_ws_host")
print("pinned to CPUs %s of %d; %d pairs of %s s runs" % (cpus, os.cpu_count(), pairs, seconds))
try:
    for label, path, connections, aim in (
            ("1 in flight, the server's own route", "/remote_router_connections", 1, 0.8),
            ("1 in flight, an endpoint on the router's workers", "/echo_workers", 1, 0.7),
            ("32 connections, 1 in flight each, the server's own route", "/remote_router_connections", 32, 0.5)):
        _, answer_bytes = rate(host_port, path, 1, "0.2")
        echo, echo_port = serve("api_ws_echo", str(answer_bytes))
        load = benchlib.wait_for_quiet()
        ours, reference, ratios = [], [], []
        for i in range(pairs):
            if i % 2 == 0:
                a = rate(host_port, path, connections)[0]
                b = rate(echo_port, path, connections)[0]
            else:
                b = rate(echo_port, path, connections)[0]
                a = rate(host_port, path, connections)[0]
            ours.append(a)
            reference.append(b)
            ratios.append(a / b)
        stop(echo)
        print("%s (answers of %d bytes): api server %.1f k req/s, websocketpp echo %.1f k req/s, "
              "ratio min %.2f median %.2f over %d pairs (aim >= %.1f), load %.2f" %
              (label, answer_bytes, statistics.median(ours) / 1000, statistics.median(reference) / 1000,
               min(ratios), statistics.median(ratios), pairs, aim, load))
finally:
    stop(host)
print("load after: %.2f" % benchlib.load())
PY
