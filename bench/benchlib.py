"""Fair comparisons of whole processes, shared by the bench/*.sh scripts.

Each comparison runs our program and the reference tool on the same input as
whole processes, interleaved (ours, reference, reference, ours, ... so that
neither side always runs second), at least five pairs. Before every run the
output is deleted; after every run it is checked against the expected bytes,
so a fast wrong answer cannot count. The ratio of a pair is the reference's
wall time over ours (above 1.0: ours is faster); the row shows the minimum
and the median of the pairs, the median wall and CPU (user + system) times of
each side, our peak resident memory, the load average when the row began and
the cores it ran on.

Rows are Markdown table rows (see HEADER); bench/run gathers them from every
script into one table. Lines that are not rows are notes.

Peak memory: the kernel counts in a child's peak the memory of the process
that forked it, up to the exec (a child of this harness starts at about
14 MiB). So the timed runs report none; after the pairs, ours runs once more
under `peak_rss` (bench/peak_rss.cpp, a launcher of about 1 MiB) and that
run's peak is the row's. Data are made in child processes, so that the
harness stays small.

Before a row begins, compare() waits until the 1-minute load average is
below 2 (a shared machine's other work would otherwise be measured too); a
row that could not wait shows the load it began at, and bench/run lists it.
Short steps run more pairs, until our side has run for two seconds (at most
25 pairs), so that a 30 ms step's median is not one scheduler hiccup.

Cores: with VYRO_BENCH_CPUS (a list as taskset takes it, "6,7" or "4-7") the
harness pins itself there when imported, so that both sides and any server
a script starts after that run on the same cores; pin(n) lets a script pin
to n cores by default. Every row names the cores it ran on.

Environment:
  VYRO_BENCH_QUICK=1   64 MiB only (default: 64 MiB and 1 GiB)
  VYRO_BENCH_CPUS      the cores of every process of a row (default: the
                       cores this process may use, or pin(n)'s)
  VYRO_BENCH_PAIRS     pairs per comparison at least (default 5, at least 5)
  VYRO_BENCH_WAIT      seconds a row waits for a load below 2 (default 900;
                       0: does not wait)
"""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MiB = 1 << 20

HEADER = ("| step | size | ours s | ours CPU s | reference | ref. s | ref. CPU s | ratio min | ratio median "
          "| aim | ours peak RSS | load | cores |\n"
          "|---|---|---|---|---|---|---|---|---|---|---|---|---|")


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


def parse_cpus(text):
    """The cores of a taskset list ("6,7", "4-7", "0,2-3")."""
    cpus = set()
    for part in text.split(","):
        m = re.fullmatch(r"\s*(\d+)\s*(?:-\s*(\d+)\s*)?", part)
        if not m:
            sys.exit("bench: VYRO_BENCH_CPUS: %r is not a list of cores" % text)
        cpus.update(range(int(m.group(1)), int(m.group(2) or m.group(1)) + 1))
    return cpus


def cores():
    """The cores this process (and what it starts) may run on, as a list
    taskset takes: "6,7", "0-7"."""
    cpus, parts = sorted(os.sched_getaffinity(0)), []
    for cpu in cpus:
        if parts and parts[-1][1] == cpu - 1:
            parts[-1][1] = cpu
        else:
            parts.append([cpu, cpu])
    return ",".join(str(a) if a == b else "%d-%d" % (a, b) for a, b in parts)


def pin(default_count=None):
    """Pins this process (and so every process it starts from now on) to
    VYRO_BENCH_CPUS, else to the last `default_count` of its cores when
    given; returns cores()."""
    wanted = os.environ.get("VYRO_BENCH_CPUS", "")
    if wanted:
        os.sched_setaffinity(0, parse_cpus(wanted))
    elif default_count:
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[-default_count:])
    return cores()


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
    sides; the process's wall time is used otherwise. With `settle`, what
    earlier runs wrote reaches the disk before the clock starts (sync, not
    timed): a side that writes much would otherwise run while the kernel
    still writes back the other side's output, and pay for it."""

    def __init__(self, name, cmd, output=None, stdout=None, before=None, check=None, env=None, timed=None,
                 settle=False):
        self.name, self.cmd, self.output, self.stdout = name, cmd, output, stdout
        self.before, self.check, self.env, self.timed = before, check, env, timed
        self.settle = settle

    def run(self, launcher=()):
        """Wall time, CPU time and the kernel's peak memory of one run (see
        the module's text on the last)."""
        remove(self.output)
        if self.stdout:
            remove(self.stdout)
        if self.before:
            self.before()
        if self.settle:
            os.sync()
        out = open(self.stdout, "wb") if self.stdout else subprocess.DEVNULL
        env = dict(os.environ, **self.env) if self.env else None
        start = time.perf_counter()
        p = subprocess.Popen(list(launcher) + self.cmd, stdout=out, env=env)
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


def peak_rss_kib(ours):
    """The peak resident memory in KiB of one more run of the side `ours`,
    under the small `peak_rss` launcher (see the module's text), which
    writes it to a file and passes on the program's exit status. (The
    kernel's figure for the launcher itself would count this harness.)"""
    launcher = os.path.join(os.environ.get("VYRO_BENCH_BIN", "build-bench/bench"), "peak_rss")
    fd, report = tempfile.mkstemp(prefix="vyro_peak_rss.")
    os.close(fd)
    try:
        ours.run(launcher=[launcher, report])
        with open(report) as f:
            return int(f.read())
    finally:
        os.remove(report)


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
    peak_mib = peak_rss_kib(ours) / 1024.0
    rss = "%.1f MiB" % peak_mib
    if rss_aim_mib is not None:
        rss += " (aim < %d)" % rss_aim_mib
    print("| %s | %s | %.3f | %.3f | %s | %.3f | %.3f | %.2f | %.2f | %s | %s | %.2f | %s |" %
          (step, size_label(size) if isinstance(size, int) else size, ours_wall, ours_cpu, reference.name,
           ref_wall, ref_cpu, min(ratios), statistics.median(ratios), aim, rss, at_start, cores()), flush=True)
    return statistics.median(ratios)


def make(*args):
    """Runs bench/benchdata.py in a child process (see there)."""
    here = os.path.dirname(os.path.abspath(__file__))
    subprocess.run([sys.executable, os.path.join(here, "benchdata.py")] + [str(a) for a in args], check=True)


# The cores this process was given, before it pins itself (for work that is
# not measured, such as publishing inputs); pinned as soon as a script
# imports the harness (see the module's text).
ORIGINAL_CPUS = os.sched_getaffinity(0)

if __name__ == "__main__":
    # A module, not a command: the bench/*.sh scripts import it.
    print(__doc__.strip())
    print("\nbenchlib.py is a module that the bench/*.sh scripts import; it runs nothing itself"
          " (bench/run runs them: see bench/README.md).")
    sys.exit(0 if any(arg in ("-h", "--help") for arg in sys.argv[1:]) else 64)

pin()
