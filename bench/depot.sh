#!/usr/bin/env bash
# Depot processing beside the standard tools, on the same files. Prints, for
# each step, the best of three wall-clock times and the ratio tool / ours
# (above 1.0: ours is faster), then the peak memory of patching a 1 GiB
# target.
#
#   VYRO_BENCH_BIN   folder holding depot_bench (bench/run sets it)
#   VYRO_BENCH_DIR   scratch folder (default: a new folder under /tmp);
#                    about 6 GiB are needed
#   VYRO_BENCH_QUICK=1  smaller inputs, for trying the script out
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${VYRO_BENCH_BIN:-$PWD/build-bench/bench}/depot_bench"
[ -x "$bin" ] || { echo "depot.sh: $bin not built (run bench/run)" >&2; exit 1; }
work="${VYRO_BENCH_DIR:-$(mktemp -d /tmp/vyro_depot_bench.XXXXXX)}"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

python3 - "$bin" "$work" "${VYRO_BENCH_QUICK:-0}" <<'PYTHON'
import os, random, shutil, subprocess, sys, time

bench, work, quick = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
MiB = 1 << 20
random.seed(20170110)

def path(name):
    return os.path.join(work, name)

def run(cmd, **kw):
    subprocess.run(cmd, check=True, **kw)

def measure(cmd, before=None, stdout=None, reps=3):
    """Best wall time of `reps` runs and the largest peak RSS (KiB)."""
    best, rss = None, 0
    for _ in range(reps):
        if before:
            before()
        out = open(stdout, "wb") if stdout else subprocess.DEVNULL
        start = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=out)
        _, status, usage = os.wait4(p.pid, 0)
        elapsed = time.perf_counter() - start
        p.returncode = os.waitstatus_to_exitcode(status)
        if stdout:
            out.close()
        if p.returncode != 0:
            sys.exit("depot.sh: %s failed with %d" % (" ".join(cmd), p.returncode))
        best = elapsed if best is None else min(best, elapsed)
        rss = max(rss, usage.ru_maxrss)
    return best, rss

def same(a, b):
    run(["cmp", "-s", a, b])

def report(step, ours, tool, tool_name, aim):
    ratio = tool / ours
    print("%-34s ours %7.3f s   %-22s %7.3f s   ratio %.2f (aim %s)" % (step, ours, tool_name, tool, ratio, aim))

def mixed(size):
    """Half random, half low-entropy bytes: like a capsule of binaries and text."""
    noise = os.urandom(size // 2)
    table = bytes((i % 16) + 0x41 for i in range(256))
    return noise + os.urandom(size - size // 2).translate(table)

def edited(source):
    """A new version: slices kept, moved and dropped, fresh bytes inserted."""
    out, pos, n = [], 0, len(source)
    while pos < n:
        keep = random.randrange(256 * 1024, 4 * MiB)
        out.append(source[pos:pos + keep])
        pos += keep
        r = random.random()
        if r < 0.3:
            out.append(os.urandom(random.randrange(1024, 128 * 1024)))
        elif r < 0.5:
            pos += random.randrange(1024, 256 * 1024)
        elif r < 0.6:
            at = random.randrange(0, n)
            out.append(source[at:at + random.randrange(4096, MiB)])
    return b"".join(out)

def write(name, data):
    with open(path(name), "wb") as f:
        f.write(data)

# -- VCDIFF: a 256 MiB target -------------------------------------------------
size = (32 if quick else 256) * MiB
source = mixed(size)
write("source", source)
write("target", edited(source))
del source
run(["xdelta3", "-e", "-f", "-B", str(size), "-s", path("source"), path("target"), path("delta")])
ours, _ = measure([bench, "patch", path("source"), path("delta"), path("patched")])
tool, _ = measure(["xdelta3", "-d", "-f", "-s", path("source"), path("delta"), path("reference")])
same(path("patched"), path("reference"))
same(path("patched"), path("target"))
report("vcdiff decode, %d MiB target" % (size // MiB), ours, tool, "xdelta3 -d", ">= 1.0")
for name in ("source", "target", "delta", "patched", "reference"):
    os.remove(path(name))

# -- xz -------------------------------------------------------------------------
size = (16 if quick else 128) * MiB
write("plain", mixed(size))
run(["xz", "-2", "-T1", "-k", "-f", path("plain")])
ours, _ = measure([bench, "xz", path("plain.xz"), path("unxz.ours")])
tool, _ = measure(["xz", "-dc", path("plain.xz")], stdout=path("unxz.tool"))
same(path("unxz.ours"), path("plain"))
same(path("unxz.tool"), path("plain"))
report("xz, %d MiB" % (size // MiB), ours, tool, "xz -dc", ">= 0.95")
for name in ("plain", "plain.xz", "unxz.ours", "unxz.tool"):
    os.remove(path(name))

# -- AES-128-GCM ------------------------------------------------------------------
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
size = (64 if quick else 512) * MiB
key, iv = bytes(range(16)), bytes.fromhex("a0a1a2a3a4a5a6a7a8a9aaab")
plain = os.urandom(size)
sealed = AESGCM(key).encrypt(iv, plain, None)
write("plain", plain)
write("sealed", sealed)
write("ciphertext", sealed[:-16])
del plain, sealed
ours, _ = measure([bench, "decrypt", path("sealed"), path("opened.ours"), key.hex(), iv.hex()])
tool, _ = measure(["openssl", "enc", "-d", "-aes-128-ctr", "-K", key.hex(), "-iv", iv.hex() + "00000002",
                   "-in", path("ciphertext"), "-out", path("opened.tool")])
same(path("opened.ours"), path("plain"))
same(path("opened.tool"), path("plain"))
report("decrypt, %d MiB" % (size // MiB), ours, tool, "openssl enc -d -aes-128-ctr", ">= 0.9")
for name in ("plain", "sealed", "ciphertext", "opened.ours", "opened.tool"):
    os.remove(path(name))

# -- Capsule unpacking ------------------------------------------------------------
tree = path("tree")
count = 300 if quick else 3000
for i in range(count):
    folder = os.path.join(tree, "d%02d" % (i % 40), "s%d" % (i % 7))
    os.makedirs(folder, exist_ok=True)
    n = int(2 ** random.uniform(7, 21))  # 128 B to 2 MiB
    with open(os.path.join(folder, "f%05d.bin" % i), "wb") as f:
        f.write(os.urandom(n))
    os.chmod(os.path.join(folder, "f%05d.bin" % i), 0o755 if i % 5 == 0 else 0o644)
    if i % 30 == 0:
        os.symlink("f%05d.bin" % i, os.path.join(folder, "l%05d" % i))
run(["tar", "-cf", path("tree.tar"), "-C", tree, "."])
run([bench, "capsule", tree, path("tree.capsule")])
def fresh(name):
    def clean():
        shutil.rmtree(path(name), ignore_errors=True)
        os.makedirs(path(name))
    return clean
ours, _ = measure([bench, "unpack", path("tree.capsule"), path("out.ours")], before=fresh("out.ours"))
tool, _ = measure(["tar", "-xf", path("tree.tar"), "-C", path("out.tool")], before=fresh("out.tool"))
run(["diff", "-r", "--no-dereference", tree, path("out.ours")])
report("unpack, %d files" % count, ours, tool, "tar -xf", ">= 0.8")
for name in ("tree", "out.ours", "out.tool"):
    shutil.rmtree(path(name))
for name in ("tree.tar", "tree.capsule"):
    os.remove(path(name))

# -- Peak memory of a 1 GiB target ---------------------------------------------
size = (64 if quick else 1024) * MiB
source = mixed(size)
write("source", source)
write("target", edited(source))
del source
run(["xdelta3", "-e", "-f", "-B", str(size), "-s", path("source"), path("target"), path("delta")])
peak = subprocess.run([bench, "patch", path("source"), path("delta"), path("patched")], check=True,
                      env=dict(os.environ, VYRO_BENCH_PEAK="1"), stderr=subprocess.PIPE, text=True).stderr
ours_mib = int(peak.split()[-2]) // 1024
# xdelta3's figure comes from rusage through a small helper, so that this
# script's own memory does not count.
helper = ("import os, subprocess, sys\n"
          "p = subprocess.Popen(sys.argv[1:])\n"
          "print(os.wait4(p.pid, 0)[2].ru_maxrss)\n")
tool_kib = subprocess.run(["python3", "-c", helper, "xdelta3", "-d", "-f", "-s", path("source"), path("delta"),
                           path("reference")], check=True, stdout=subprocess.PIPE, text=True).stdout
same(path("patched"), path("target"))
print("%-34s ours %5d MiB   xdelta3 -d %5d MiB   (aim < 128 MiB)" %
      ("peak memory, %d MiB target" % (size // MiB), ours_mib, int(tool_kib) // 1024))
PYTHON
