"""Fair comparisons of whole processes, shared by the bench/*.sh scripts.

Each comparison runs our program and the reference tool on the same input as
whole processes, interleaved (ours, reference, reference, ours, ... so that
neither side always runs second), at least five pairs. Before every run the
output is deleted; after every run it is checked against the expected bytes,
so a fast wrong answer cannot count. The ratio of a pair is the reference's
wall time over ours (above 1.0: ours is faster); the row shows the minimum
and the median of the pairs, the median wall and CPU (user + system) times of
each side, our peak resident memory and the load average when the row began.

Rows are Markdown table rows (see HEADER); bench/run gathers them from every
script into one table. Lines that are not rows are notes.

The harness itself stays small: data are made in child processes, so that
the peak memory the kernel reports for a child (which counts the memory of
the process that spawned it) is the child's own.

Before a row begins, compare() waits until the 1-minute load average is
below 2 (a shared machine's other work would otherwise be measured too); a
row that could not wait shows the load it began at, and bench/run lists it.
Short steps run more pairs, until our side has run for two seconds (at most
25 pairs), so that a 30 ms step's median is not one scheduler hiccup.

Environment:
  VYRO_BENCH_QUICK=1   64 MiB only (default: 64 MiB and 1 GiB)
  VYRO_BENCH_PAIRS     pairs per comparison at least (default 5, at least 5)
  VYRO_BENCH_WAIT      seconds a row waits for a load below 2 (default 900;
                       0: does not wait)
"""

import os
import shutil
import statistics
import subprocess
import sys
import time

MiB = 1 << 20

HEADER = ("| step | size | ours s | ours CPU s | reference | ref. s | ref. CPU s | ratio min | ratio median "
          "| aim | ours peak RSS | load |\n"
          "|---|---|---|---|---|---|---|---|---|---|---|---|")


def sizes_mib():
    """The input sizes of the depot comparisons, in MiB."""
    return [64] if os.environ.get("VYRO_BENCH_QUICK") == "1" else [64, 1024]


def pair_count():
    return max(5, int(os.environ.get("VYRO_BENCH_PAIRS", "5")))


def load():
    return os.getloadavg()[0]


QUIET_LOAD = 2.0
MIN_SECONDS = 2.0
MAX_PAIRS = 25


def wait_for_quiet():
    """Waits until the 1-minute load average is below QUIET_LOAD or
    VYRO_BENCH_WAIT seconds passed; returns the load then."""
    deadline = time.monotonic() + float(os.environ.get("VYRO_BENCH_WAIT", "900"))
    while load() >= QUIET_LOAD and time.monotonic() < deadline:
        time.sleep(5)
    return load()


def size_label(size):
    return "%d GiB" % (size // 1024 // MiB) if size >= 1024 * MiB else "%d MiB" % (size // MiB)


def remove(path):
    if path is None:
        return
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)


class side:
    """One side of a comparison: its command line, the output it makes (a
    file or folder, deleted before each run; None when it only prints), where
    its standard output goes, what runs before it (not timed) and how its
    output is checked (raises on a mismatch). `timed`, when given, reads the
    time the program reports of its own work from its standard output (a
    file), for rows that leave the process's start and end out on both
    sides; the process's wall time is used otherwise."""

    def __init__(self, name, cmd, output=None, stdout=None, before=None, check=None, env=None, timed=None):
        self.name, self.cmd, self.output, self.stdout = name, cmd, output, stdout
        self.before, self.check, self.env, self.timed = before, check, env, timed

    def run(self):
        remove(self.output)
        if self.stdout:
            remove(self.stdout)
        if self.before:
            self.before()
        out = open(self.stdout, "wb") if self.stdout else subprocess.DEVNULL
        env = dict(os.environ, **self.env) if self.env else None
        start = time.perf_counter()
        p = subprocess.Popen(self.cmd, stdout=out, env=env)
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.perf_counter() - start
        if self.stdout:
            out.close()
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            sys.exit("bench: %s failed with %d" % (" ".join(self.cmd), code))
        if self.check:
            self.check(self.output or self.stdout)
        if self.timed:
            with open(self.stdout) as f:
                wall = self.timed(f.read())
        return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def same_file(expected):
    """A check that the named file holds exactly the bytes of `expected`."""
    def check(path):
        if subprocess.run(["cmp", "-s", expected, path]).returncode != 0:
            sys.exit("bench: %s differs from %s" % (path, expected))
    return check


def compare(step, size, ours, reference, aim="", rss_aim_mib=None):
    """Runs the interleaved pairs and prints one table row; returns the
    median ratio."""
    at_start = wait_for_quiet()
    ours_runs, ref_runs, ratios = [], [], []
    i = 0
    while i < pair_count() or (sum(r[0] for r in ours_runs) < MIN_SECONDS and i < MAX_PAIRS):
        order = (ours, reference) if i % 2 == 0 else (reference, ours)
        results = {}
        for s in order:
            results[s is ours] = s.run()
        ours_runs.append(results[True])
        ref_runs.append(results[False])
        ratios.append(results[False][0] / results[True][0])
        i += 1
    ours_wall = statistics.median(r[0] for r in ours_runs)
    ours_cpu = statistics.median(r[1] for r in ours_runs)
    ref_wall = statistics.median(r[0] for r in ref_runs)
    ref_cpu = statistics.median(r[1] for r in ref_runs)
    peak_mib = max(r[2] for r in ours_runs) / 1024.0
    rss = "%.1f MiB" % peak_mib
    if rss_aim_mib is not None:
        rss += " (aim < %d)" % rss_aim_mib
    print("| %s | %s | %.3f | %.3f | %s | %.3f | %.3f | %.2f | %.2f | %s | %s | %.2f |" %
          (step, size_label(size) if isinstance(size, int) else size, ours_wall, ours_cpu, reference.name,
           ref_wall, ref_cpu, min(ratios), statistics.median(ratios), aim, rss, at_start), flush=True)
    return statistics.median(ratios)


def make(*args):
    """Runs bench/benchdata.py in a child process (see there)."""
    here = os.path.dirname(os.path.abspath(__file__))
    subprocess.run([sys.executable, os.path.join(here, "benchdata.py")] + [str(a) for a in args], check=True)
