"""The whole road, run by bench/pipeline_build.sh (which says what it
measures and which settings it takes)."""

import hashlib
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
from benchlib import MiB  # noqa: E402

ROADS = ("plain", "xz", "encrypted xz", "delta")
DEPOT = "app"
# The publisher is given this base URL; the documents are pointed at the
# server's real address when a road is set up, so that published inputs
# can be kept between runs whatever port the server has.
PLACEHOLDER_URL = "http://127.0.0.1:9/inputs"
# Bumped when the way the inputs are published changes.
INPUTS_FORMAT = "1"

here = os.path.dirname(os.path.abspath(__file__))
bin_dir = os.path.abspath(os.environ.get("VYRO_BENCH_BIN", "build-bench/bench"))
tools_dir = os.path.join(os.path.dirname(bin_dir), "tools")
publisher = os.environ.get("VYRO_PUBLISHER_BIN", os.path.join(tools_dir, "publisher", "vyro_publisher"))
service = os.environ.get("VYRO_SERVICE_BIN", os.path.join(tools_dir, "update_service", "vyro_update_service"))
bench = os.path.join(bin_dir, "pipeline_build_bench")
gcm = os.path.join(bin_dir, "evp_gcm_reference")
scratch_root = os.environ.get("VYRO_BENCH_DIR", "/var/tmp")
inputs_root = os.path.join(scratch_root, "vyro_whole_build_inputs")


def sh(cmd, **kw):
    subprocess.run(cmd, check=True, **kw)


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(MiB), b""):
            h.update(piece)
    return h.hexdigest()


# ---- inputs -------------------------------------------------------------------


def inputs_key(size):
    """What the inputs depend on: the data's maker, the publisher and how it
    is called."""
    h = hashlib.sha256((INPUTS_FORMAT + "\n%d\n" % size).encode())
    for name in (os.path.join(here, "benchdata.py"), publisher):
        h.update(file_digest(name).encode())
    return "%dMiB-%s" % (size // MiB, h.hexdigest()[:16])


def publish(base, build, input_dir, *extra):
    """Publishes one build into its own output folder, with the publisher's
    settings (xz preset 6, its threads on every core this process was given
    before pinning); returns the channel folder it wrote."""
    out = os.path.join(base, "out%d" % build)
    cmd = [publisher, "publish", "--input", input_dir, "--output", out, "--base-url", PLACEHOLDER_URL,
           "--build-id", str(build), "--version", "1.%d" % build, "--required", DEPOT,
           "--xz-threads", str(len(benchlib.ORIGINAL_CPUS)), "--work-dir", base] + list(extra)
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True,
                            preexec_fn=lambda: os.sched_setaffinity(0, benchlib.ORIGINAL_CPUS))


def finish_publish(process):
    out, _ = process.communicate()
    if process.returncode != 0:
        sys.exit("bench: %s failed with %d" % (" ".join(process.args), process.returncode))
    return next(line.split(" ", 1)[1] for line in out.splitlines() if line.startswith("channel: "))


def make_inputs(size):
    """The published builds for one size, kept below VYRO_BENCH_DIR between
    runs (older ones are removed): build 1 (the installed one, its capsule
    kept for the delta), build 2 (the next version: plain, xz and a delta
    from build 1) and build 3 (build 2's tree encrypted). Returns their
    description."""
    key = inputs_key(size)
    base = os.path.join(inputs_root, key)
    ready = os.path.join(base, "inputs.json")
    if os.path.exists(ready):
        with open(ready) as f:
            inputs = json.load(f)
        hidden = os.path.join(base, inputs["served"]["xz"] + ".hidden")
        if os.path.exists(hidden):
            os.replace(hidden, os.path.join(base, inputs["served"]["xz"]))
        return inputs
    os.makedirs(inputs_root, exist_ok=True)
    for old in os.listdir(inputs_root):
        if old.startswith("%dMiB-" % (size // MiB)):
            benchlib.remove(os.path.join(inputs_root, old))
    os.makedirs(base)
    started = time.monotonic()
    old_tree, new_tree = os.path.join(base, "old"), os.path.join(base, "new")
    benchlib.make("build", size, os.path.join(old_tree, DEPOT))
    benchlib.make("next-build", os.path.join(old_tree, DEPOT), os.path.join(new_tree, DEPOT))
    archive = os.path.join(base, "archive")
    first = [publish(base, 1, old_tree, "--archive", archive), publish(base, 3, new_tree, "--encrypt-all")]
    channels = {1: finish_publish(first[0]), 3: finish_publish(first[1])}
    channels[2] = finish_publish(publish(base, 2, new_tree, "--archive", archive, "--delta-from", "1"))

    www = os.path.join(base, "www")
    documents = {}
    for build in (2, 3):
        out = os.path.join(base, "out%d" % build)
        os.makedirs(os.path.join(www, "depots"), exist_ok=True)
        os.replace(os.path.join(out, "depots", str(build)), os.path.join(www, "depots", str(build)))
        channel = os.path.relpath(channels[build], out)
        documents[build] = {}
        for name in ("update.json", "details.json"):
            with open(os.path.join(channels[build], name)) as f:
                documents[build][name] = f.read()
    details = {b: json.loads(documents[b]["details.json"])["depots"][0] for b in (2, 3)}
    old_capsule = os.path.join(base, "old.capsule")
    os.replace(os.path.join(archive, "1", "capsules", DEPOT), old_capsule)
    old_mac = file_digest(old_capsule)
    for name in ("out1", "out2", "out3", "archive", "old"):
        benchlib.remove(os.path.join(base, name))
    sh(["tar", "-b", "2048", "-c", "-f", os.path.join(base, "new.tar"), "-C", os.path.join(new_tree, DEPOT), "."])
    capsule = os.path.join(www, "depots", "2", DEPOT)
    # The encrypted xz form as decrypted, the input of its xz stage.
    sh([gcm, "open", details[3]["key"], details[3]["iv"], os.path.join(www, "depots", "3", DEPOT + ".xz"),
        os.path.join(base, "opened.xz")])
    inputs = {
        "base": base,
        "channel": channel,
        "documents": {str(b): documents[b] for b in documents},
        "mac": details[2]["mac"],
        "size": details[2]["size"],
        "key": details[3]["key"],
        "iv": details[3]["iv"],
        "nominal_size": size,
        "old_capsule": "old.capsule",
        "old_size": os.path.getsize(old_capsule),
        "capsule": os.path.relpath(capsule, base),
        "served": {
            "plain": "www/depots/2/" + DEPOT,
            "xz": "www/depots/2/" + DEPOT + ".xz",
            "encrypted xz": "www/depots/3/" + DEPOT + ".xz",
            "delta": "www/depots/2/%s.delta-%s" % (DEPOT, old_mac),
        },
        "published_in_s": round(time.monotonic() - started),
    }
    with open(ready + ".tmp", "w") as f:
        json.dump(inputs, f, indent=1)
    os.replace(ready + ".tmp", ready)
    return inputs


# ---- the server -----------------------------------------------------------------


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(work):
    """nginx (one process, sendfile) serving the inputs' folder, else the
    local update service (VYRO_BENCH_SERVER=service); returns its process,
    base URL and name."""
    wanted = os.environ.get("VYRO_BENCH_SERVER", "nginx")
    if wanted == "nginx" and shutil.which("nginx"):
        port = free_port()
        temp = os.path.join(work, "nginx")
        os.makedirs(temp)
        conf = os.path.join(temp, "nginx.conf")
        with open(conf, "w") as f:
            f.write("daemon off;\nmaster_process off;\nworker_processes 1;\n%s"
                    "pid %s/pid;\nerror_log %s/error.log;\nevents { worker_connections 256; }\n"
                    "http {\n  access_log off;\n  sendfile on;\n  default_type application/octet-stream;\n"
                    "  client_body_temp_path %s/body;\n  proxy_temp_path %s/proxy;\n"
                    "  fastcgi_temp_path %s/fastcgi;\n  uwsgi_temp_path %s/uwsgi;\n  scgi_temp_path %s/scgi;\n"
                    "  server {\n    listen 127.0.0.1:%d;\n    root %s;\n  }\n}\n" %
                    ("user root root;\n" if os.getuid() == 0 else "", temp, temp, temp, temp, temp, temp, temp,
                     port, inputs_root))
        server = subprocess.Popen(["nginx", "-p", temp, "-c", conf])
        url, name = "http://127.0.0.1:%d" % port, "nginx (one process)"
    else:
        url_file = os.path.join(work, "url")
        server = subprocess.Popen([service, "--root", inputs_root], stdout=open(url_file, "w"))
        url, name = None, "vyro_update_service"
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if url is None and os.path.getsize(url_file) > 0:
            url = open(url_file).readline().strip()
        if url is not None:
            try:
                with socket.create_connection(("127.0.0.1", int(url.rsplit(":", 1)[1])), timeout=1):
                    return server, url, name
            except OSError:
                pass
        time.sleep(0.05)
    server.kill()
    sys.exit("bench: the server did not start")


# ---- one road ---------------------------------------------------------------------


def side(*args, **kw):
    """A side of the whole road: ours and every stage write up to a gigabyte
    (ours the capsule and the tree), so each starts once the runs before it
    are on the disk (see benchlib.side)."""
    return benchlib.side(*args, settle=True, **kw)


def tree_check(expected):
    def check(folder):
        if subprocess.run(["diff", "-r", "--no-dereference", expected, folder]).returncode != 0:
            sys.exit("bench: %s differs from %s" % (folder, expected))
    return check


def durable(stage):
    """The same stage with its output made durable as ours is: the tool, then
    `sync -f` on what it wrote (a flush of that file system: the stage's own
    file or tree, since every side starts with nothing else unwritten)."""
    target = stage.output or stage.stdout
    cmd = ["sh", "-c", '"$@" && exec sync -f "$0"', target] + stage.cmd
    return side(stage.name + " + sync -f", cmd, output=stage.output, stdout=stage.stdout, before=stage.before,
                check=stage.check, env=stage.env)


def road_sides(road, inputs, url, work):
    """Ours and the stages of `road`: each stage by its standard tool, on the
    bytes the stage before it would hand on; and the same stages with their
    output made durable."""
    base = inputs["base"]
    at = lambda name: os.path.join(base, name)  # noqa: E731
    out = lambda name: os.path.join(work, name)  # noqa: E731
    served = at(inputs["served"][road])
    capsule = at(inputs["capsule"])
    stages = [side("curl -o", ["curl", "-s", "-f", "-o", out("curl.out"),
                               url + "/" + os.path.relpath(served, inputs_root)],
                   output=out("curl.out"), check=benchlib.same_file(served))]
    if road == "encrypted xz":
        stages.append(side("evp_gcm_reference open", [gcm, "open", inputs["key"], inputs["iv"], served, out("open")],
                           output=out("open"), check=benchlib.same_file(at("opened.xz"))))
    if road in ("xz", "encrypted xz"):
        xz_input = served if road == "xz" else at("opened.xz")
        stages.append(side("xz -dc -T1 --ignore-check", ["xz", "-dc", "-T1", "--ignore-check", xz_input],
                           stdout=out("capsule"), check=benchlib.same_file(capsule)))
    if road == "delta":
        source_size = str(inputs["old_size"])
        stages.append(side("xdelta3 -d -n -B " + source_size,
                           ["xdelta3", "-d", "-n", "-f", "-B", source_size, "-s", at(inputs["old_capsule"]), served,
                            out("capsule")], output=out("capsule"), check=benchlib.same_file(capsule)))

    def digest_check(path):
        if open(path).read().split()[:1] != [inputs["mac"]]:
            sys.exit("bench: openssl's digest is not the depot's mac")
    stages.append(side("openssl dgst -sha256", ["openssl", "dgst", "-sha256", "-r", capsule], stdout=out("sum"),
                       check=digest_check))
    stages.append(side("tar -x", ["tar", "-b", "2048", "-x", "-m", "--no-same-owner", "-f", at("new.tar"), "-C",
                                  out("tree")], output=out("tree"), before=lambda: os.makedirs(out("tree")),
                       check=tree_check(at(os.path.join("new", DEPOT)))))

    build = "3" if road == "encrypted xz" else "2"
    run_root = out("run")

    def before_ours():
        benchlib.remove(run_root)
        os.makedirs(run_root)
        if road == "delta":
            sh([bench, "install", at(inputs["old_capsule"]), DEPOT, "1"], env=dict(os.environ, VYRO_FS_ROOT=run_root))
    ours = side("pipeline", [bench, "run", url + "/" + os.path.relpath(base, inputs_root) + "/www"] +
                (["--delta"] if road == "delta" else []), stdout=out("ours.txt"), before=before_ours,
                env={"VYRO_FS_ROOT": run_root},
                check=lambda _: tree_check(at(os.path.join("new", DEPOT)))(
                    os.path.join(run_root, "Users", "Shared", "QUARVO", "depots", build, DEPOT)))
    # The digest's output is a line of text: nothing to make durable.
    synced = [durable(s) if s.name != "openssl dgst -sha256" else s for s in stages]
    return ours, stages, synced, build


def serve_road(road, inputs, url, build):
    """Puts the road's build into the channel, pointed at the server; the
    plain road is served without its xz form, which the pipeline asks for
    first (a 404, then the capsule itself)."""
    base = inputs["base"]
    channel = os.path.join(base, "www", inputs["channel"])
    os.makedirs(channel, exist_ok=True)
    prefix = url + "/" + os.path.relpath(base, inputs_root) + "/www"
    for name, text in inputs["documents"][build].items():
        document = json.loads(text)
        for depot in document.get("depots", []):
            depot["url"] = depot["url"].replace(PLACEHOLDER_URL, prefix, 1)
        with open(os.path.join(channel, name), "w") as f:
            json.dump(document, f, indent=2)
    xz = os.path.join(base, inputs["served"]["xz"])
    if road == "plain":
        os.replace(xz, xz + ".hidden")
    elif os.path.exists(xz + ".hidden"):
        os.replace(xz + ".hidden", xz)


def fields(path):
    return dict(f.split("=", 1) for f in open(path).read().split())


def print_row(title, label, mine, stages, runs, peak, at_start):
    """One table row: ours against the slowest of `stages` in each pair.
    Returns the slowest stage of each pair."""
    slowest = [max(stages, key=lambda s: r[s.name][0]).name for r, _ in runs]
    ref = [r[name] for (r, _), name in zip(runs, slowest)]
    ratios = [b[0] / a[0] for a, b in zip(mine, ref)]
    in_sequence = statistics.median(sum(r[s.name][0] for s in stages) for r, _ in runs)
    most = max(set(slowest), key=slowest.count)
    print("| %s | %s | %.3f | %.3f | slowest stage, mostly %s (all %d in sequence: %.3f s) | %.3f | "
          "%.3f | %.2f | %.2f | >= 0.83 | %.1f MiB (aim < 128) | %.2f | %s |" %
          (title, label, statistics.median(a[0] for a in mine), statistics.median(a[1] for a in mine), most,
           len(stages), in_sequence, statistics.median(b[0] for b in ref), statistics.median(b[1] for b in ref),
           min(ratios), statistics.median(ratios), peak, at_start, benchlib.cores()), flush=True)
    return slowest


def measure(road, inputs, url, work):
    ours, stages, synced, build = road_sides(road, inputs, url, work)
    # The digest has nothing to sync: it runs once a pair, for both rows.
    extra = [s for s in synced if s not in stages]
    serve_road(road, inputs, url, build)
    try:
        # One untimed round: every side checked once, the inputs in the page
        # cache.
        for s in [ours] + stages + extra:
            s.run()
        at_start = benchlib.wait_for_quiet()
        runs = []
        for i in range(benchlib.pair_count()):
            order = [ours] + stages + extra if i % 2 == 0 else stages + extra + [ours]
            results = {s.name: s.run() for s in order}
            runs.append((results, fields(os.path.join(work, "ours.txt"))))
    finally:
        serve_road("xz", inputs, url, build)
    size, label = inputs["size"], benchlib.size_label(inputs["nominal_size"])
    mine = [r["pipeline"] for r, _ in runs]
    peak = max(int(f["peak_rss_kib"]) for _, f in runs) / 1024.0
    slowest = print_row("whole build, %s" % road, label, mine, stages, runs, peak, at_start)
    slowest_synced = print_row("whole build, %s, reference output synced" % road, label, mine, synced, runs, peak,
                               at_start)
    stage_text = ", ".join("%s %.3f s" % (s.name, statistics.median(r[s.name][0] for r, _ in runs))
                           for s in stages + extra)
    inside = statistics.median(float(f["seconds"]) for _, f in runs)
    written = statistics.median(int(f["written"]) for _, f in runs)
    read = statistics.median(int(f["read"]) for _, f in runs)
    print("whole build, %s, %s: stages (median s) %s; slowest per pair %s (synced: %s); ours %.3f s as a "
          "process, %.3f s from the check to UPDATE_READY; per payload byte (capsule of %d bytes) ours wrote %.2f "
          "and read %.2f bytes through file system calls; load at the end %.2f" %
          (road, label, stage_text, ", ".join(slowest), ", ".join(slowest_synced),
           statistics.median(a[0] for a in mine), inside, size, written / size, read / size, benchlib.load()),
          flush=True)
    for name in ("run", "curl.out", "open", "capsule", "sum", "tree", "ours.txt"):
        benchlib.remove(os.path.join(work, name))


# The calls that put data on the disk, and the renames that publish it.
TRACED = "fsync,fdatasync,sync_file_range,syncfs,msync,sync,rename,renameat,renameat2"


def trace(road, inputs, url, work):
    """Counts the flushes and renames of one run of ours on `road`
    (strace -f -c), instead of timing it."""
    ours, _, _, build = road_sides(road, inputs, url, work)
    serve_road(road, inputs, url, build)
    counts = os.path.join(work, "strace.txt")
    ours.run(launcher=["strace", "-f", "-c", "-w", "-o", counts, "-e", "trace=" + TRACED])
    print("flushes and renames of one run, road %s, %s (strace -f -c):" %
          (road, benchlib.size_label(inputs["nominal_size"])))
    print(open(counts).read(), flush=True)


def main():
    if any(arg in ("-h", "--help") for arg in sys.argv[1:]):
        print(__doc__.strip())
        print("Run it through bench/pipeline_build.sh, or bench/run pipeline_build (see bench/README.md);"
              " it takes no arguments, only the environment that script names.")
        sys.exit(0)
    roads = os.environ.get("VYRO_BENCH_ROADS", ",".join(ROADS)).split(",")
    for road in roads:
        if road not in ROADS:
            sys.exit("bench: unknown road %r (VYRO_BENCH_ROADS: %s)" % (road, ", ".join(ROADS)))
    all_inputs = []
    for mib in benchlib.sizes_mib():
        all_inputs.append(make_inputs(mib * MiB))
        print("inputs of %d MiB: %s (published in %d s, kept for later runs)" %
              (mib, all_inputs[-1]["base"], all_inputs[-1]["published_in_s"]), flush=True)
    cores = benchlib.pin(2)
    work = tempfile.mkdtemp(prefix="vyro_whole_build.", dir=scratch_root)
    server, url, server_name = start_server(work)
    try:
        print("server %s; every process pinned to cores %s; load %.2f on %d cores" %
              (server_name, cores, benchlib.load(), os.cpu_count()), flush=True)
        for inputs in all_inputs:
            for road in roads:
                if os.environ.get("VYRO_BENCH_TRACE") == "1":
                    trace(road, inputs, url, work)
                else:
                    measure(road, inputs, url, work)
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
