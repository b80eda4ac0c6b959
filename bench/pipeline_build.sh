#!/usr/bin/env bash
# A whole build through the pipeline beside its slowest single stage, for
# three roads: the xz form, the encrypted xz form, and a delta against the
# installed build. One depot of random content is published (capsule and
# channel documents by pipeline_build_bench; the xz form by `xz -T0 -1`, the
# sealed form by evp_gcm_reference, the delta by `xdelta3 -e`), served by the
# local update service, and brought to UPDATE_READY by
# `pipeline_build_bench run` (download, decryption, decompression or
# patching, digest, caching, unpacking: all of them, on the same bytes).
#
# Beside it, each stage of the same road alone by its standard tool, on the
# same bytes from the same server:
#   download     curl -s -o (the served form)
#   decryption   evp_gcm_reference open (OpenSSL EVP, tag checked)
#   xz           xz -dc -T1 --ignore-check
#   patching     xdelta3 -d -n -B 8388608 -s
#   digest       sha256sum
#   unpacking    tar -b 2048 -x -m --no-same-owner (a tar of the same tree)
# The reference of a pair is the slowest stage in that pair; the ratio is
# its wall time over ours (aim: >= 0.83, that is ours at most 1.2 times the
# slowest stage). Interleaved pairs (VYRO_BENCH_PAIRS, at least 5), 64 MiB
# and 1 GiB (VYRO_BENCH_QUICK=1: 64 MiB only). Every run's tree is compared
# with the input. Notes give the bytes our run wrote and read through file
# system calls per payload byte (network excluded) and the load.
#   VYRO_BENCH_BIN  folder of the benchmark programs (bench/run sets it)
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - <<'PY'
import os, shutil, statistics, subprocess, sys, tempfile, time
sys.path.insert(0, "bench")
import benchlib
from benchlib import side, MiB

bin_dir = os.environ.get("VYRO_BENCH_BIN", "build-bench/bench")
service = os.environ.get("VYRO_SERVICE_BIN",
                         os.path.join(os.path.dirname(bin_dir), "tools/update_service/vyro_update_service"))
bench = os.path.join(bin_dir, "pipeline_build_bench")
gcm = os.path.join(bin_dir, "evp_gcm_reference")
KEY, IV = "00112233445566778899aabbccddeeff", "000102030405060708090a0b"

work = tempfile.mkdtemp()
www = os.path.join(work, "www")
os.makedirs(www)
url_file = os.path.join(work, "url")
svc = subprocess.Popen([service, "--root", www], stdout=open(url_file, "w"))


def cleanup():
    svc.kill()
    svc.wait()
    shutil.rmtree(work, ignore_errors=True)


try:
    for _ in range(400):
        if os.path.getsize(url_file) > 0:
            break
        time.sleep(0.05)
    url = open(url_file).readline().strip()

    def path(*parts):
        return os.path.join(work, *parts)

    def sh(cmd, **kw):
        subprocess.run(cmd, check=True, **kw)

    def random_file(name, size):
        with open(name, "wb") as out:
            sh(["head", "-c", str(size), "/dev/urandom"], stdout=out)

    def publish(input_dir, build, encrypted=False):
        cmd = [bench, "publish", input_dir, www, url, str(build), "app"] + (["--encrypted"] if encrypted else [])
        line = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        fields = dict(f.split("=") for f in line.split())
        return os.path.join(www, "depots", str(build), "app"), fields["mac"]

    def same_tree(expected):
        def check(_):
            got = path("run", "Users", "Shared", "QUARVO", "depots", current_build, "app", "data.bin")
            if subprocess.run(["cmp", "-s", expected, got]).returncode != 0:
                sys.exit("bench: the pipeline's tree differs from the input")
        return check

    def measure(road, size):
        global current_build
        for name in ("input", "old", "tree", "run"):
            benchlib.remove(path(name))
        os.makedirs(path("input"))
        data = path("input", "data.bin")
        stages = []
        extra_run_args = []
        install = None
        if road == "delta":
            # The installed build: random content; the new one changes a
            # 4 KiB block every 4 MiB.
            os.makedirs(path("old"))
            random_file(path("old", "data.bin"), size)
            old_capsule, old_mac = publish(path("old"), 1)
            shutil.copy(old_capsule, path("old.capsule"))
            shutil.copy(path("old", "data.bin"), data)
            with open(data, "r+b") as f:
                for at in range(0, size, 4 * MiB):
                    f.seek(at)
                    f.write(os.urandom(4096))
            capsule, mac = publish(path("input"), 2)
            served = capsule + ".delta-" + old_mac
            sh(["xdelta3", "-e", "-f", "-B", str(size + MiB), "-s", path("old.capsule"), capsule, served])
            current_build = "2"
            extra_run_args = ["--delta"]

            def install():
                sh([bench, "install", path("old.capsule"), "app", "1"], env=dict(os.environ, VYRO_FS_ROOT=path("run")))
            stages.append(side("xdelta3 -d -n -B 8388608",
                               ["xdelta3", "-d", "-n", "-f", "-B", "8388608", "-s", path("old.capsule"), served,
                                path("out")], output=path("out"), check=benchlib.same_file(capsule)))
        else:
            random_file(data, size)
            encrypted = road == "encrypted xz"
            capsule, mac = publish(path("input"), 3 if encrypted else 4, encrypted)
            served = capsule + ".xz"
            with open(served, "wb") as out:
                sh(["xz", "-T0", "-1", "-c", capsule], stdout=out)
            if encrypted:
                shutil.copy(served, path("plain.xz"))
                sh([gcm, "seal", KEY, IV, path("plain.xz"), served + ".sealed"])
                os.replace(served + ".sealed", served)
                stages.append(side("evp_gcm_reference open", [gcm, "open", KEY, IV, served, path("out.xz")],
                                   output=path("out.xz"), check=benchlib.same_file(path("plain.xz"))))
            xz_input = path("plain.xz") if encrypted else served
            stages.append(side("xz -dc -T1 --ignore-check", ["xz", "-dc", "-T1", "--ignore-check", xz_input],
                               stdout=path("out"), check=benchlib.same_file(capsule)))
            current_build = "3" if encrypted else "4"
        served_url = url + served[len(www):]
        stages.insert(0, side("curl -o", ["curl", "-s", "-o", path("curl.out"), served_url], output=path("curl.out"),
                              check=benchlib.same_file(served)))
        digest = subprocess.run(["sha256sum", capsule], check=True, capture_output=True, text=True).stdout.split()[0]

        def digest_check(out):
            if open(out).read().split()[0] != digest:
                sys.exit("bench: sha256sum disagrees")
        stages.append(side("sha256sum", ["sha256sum", capsule], stdout=path("sum"), check=digest_check))
        sh(["tar", "-b", "2048", "-c", "-f", path("tree.tar"), "-C", path("input"), "."])
        stages.append(side("tar -x", ["tar", "-b", "2048", "-x", "-m", "--no-same-owner", "-f", path("tree.tar"), "-C",
                                      path("tree")], output=path("tree"), before=lambda: os.makedirs(path("tree")),
                           check=lambda _: benchlib.same_file(data)(path("tree", "data.bin"))))

        def before_ours():
            benchlib.remove(path("run"))
            os.makedirs(path("run"))
            if install:
                install()
        ours = side("pipeline", [bench, "run", url] + extra_run_args, stdout=path("ours.txt"), before=before_ours,
                    env={"VYRO_FS_ROOT": path("run")}, check=same_tree(data))

        at_start = benchlib.load()
        ours_runs, ref_runs, ratios, slowest_names, io = [], [], [], [], []
        for i in range(benchlib.pair_count()):
            order = [ours] + stages if i % 2 == 0 else stages + [ours]
            results = {}
            for s in order:
                results[s.name] = s.run()
            ours_runs.append(results["pipeline"])
            slowest = max(stages, key=lambda s: results[s.name][0])
            ref_runs.append(results[slowest.name])
            slowest_names.append(slowest.name)
            ratios.append(results[slowest.name][0] / results["pipeline"][0])
            fields = dict(f.split("=") for f in open(path("ours.txt")).read().split())
            io.append((int(fields["written"]), int(fields["read"])))
        name = max(set(slowest_names), key=slowest_names.count)
        peak = max(r[2] for r in ours_runs) / 1024.0
        print("| whole build, %s | %s | %.3f | %.3f | slowest stage (mostly %s) | %.3f | %.3f | %.2f | %.2f | "
              ">= 0.83 | %.1f MiB (aim < 128) | %.2f |" %
              (road, benchlib.size_label(size), statistics.median(r[0] for r in ours_runs),
               statistics.median(r[1] for r in ours_runs), name, statistics.median(r[0] for r in ref_runs),
               statistics.median(r[1] for r in ref_runs), min(ratios), statistics.median(ratios), peak, at_start),
              flush=True)
        written, read = statistics.median(w for w, _ in io), statistics.median(r for _, r in io)
        print("whole build, %s, %s: per payload byte our run wrote %.2f and read %.2f bytes through file system "
              "calls (transfer file, capsule, tree; the network not counted); load %.2f" %
              (road, benchlib.size_label(size), written / size, read / size, benchlib.load()), flush=True)
        benchlib.remove(path("run"))
        benchlib.remove(os.path.join(www, "depots"))

    print("load before: %.2f on %d cores" % (benchlib.load(), os.cpu_count()))
    for size in benchlib.sizes_mib():
        for road in ("xz", "encrypted xz", "delta"):
            measure(road, size * MiB)
    print("load after: %.2f on %d cores" % (benchlib.load(), os.cpu_count()))
finally:
    cleanup()
PY
