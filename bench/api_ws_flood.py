"""Root's fresh connection beside other users flooding short, costly JSON texts.

The API server runs in a host process (api_ws_host). For each text below, ten
other local users (uids no account or process has, picked at run time; each a
process of its own under setpriv) open 19 connections each and send that text
on every one of them flat out, reading and dropping what comes back. Meanwhile
root opens fresh connections one after another: each connects, sends its
upgrade, reads the greeting, sends a GET of the server's own route and reads
the answer; the time from the connect to the answer is one probe. The same
probes run with no flood first, in the same run. Prints one line per text with
the probes' p50, p99 and max, the frames the flood sent, and the aim (p99 under
100 ms).

Then the numbers text in other spreads, each a line of its own: 48 users x 4
connections flooding (fewer connections a user than there are users, so each
user's frames come round more slowly than the server's 10 ms window), and users
sending bursts (10 users x 4 connections, 20 texts each every 30 ms; 40 users x
1 connection, 20 texts each every 40 ms), with windows between in which they
send nothing.

Every text is at most 4 KiB, at most 6 deep and holds at most 64 arrays and
objects: the slowest ones a shape rule lets through.

Usage: python3 bench/api_ws_flood.py <bin dir>   (the driver, as root)
       python3 bench/api_ws_flood.py flood <port> <connections> <text file>
           [<texts a burst> <ms between bursts>]
Environment: VYRO_BENCH_PROBES (probes per text, default 100),
VYRO_BENCH_USERS (default 10), VYRO_BENCH_CONNECTIONS (per user, default 19),
VYRO_BENCH_TEXTS (the texts to flood, by name, comma-separated; default all),
VYRO_BENCH_SPREADS (0: leave out the other spreads; default 1).
"""

import base64
import os
import pwd
import grp
import select
import socket
import statistics
import struct
import subprocess
import sys
import time

LIMIT = 4096
PATH = "/bench_sized"


def texts():
    """The costly texts, by name: each an envelope of a GET on PATH (a route
    with a payload template) with what makes it slow in a member nobody reads
    or in its payload, filled up to 4 KiB."""

    def fill(head, item, tail, first=""):
        body = first
        while len(head) + len(body) + len(item) + 1 + len(tail) <= LIMIT:
            body += ("," if body else "") + item
        return head + body + tail

    envelope = '{"msgId":"f","verb":"GET","path":"%s",' % PATH
    out = {}
    out["numbers"] = fill(envelope + '"n":[', "0", "]}")
    keys = ""
    i = 0
    while len(envelope) + len(keys) + len('"k%d":0' % i) + 2 <= LIMIT:
        keys += ("," if keys else "") + '"k%d":0' % i
        i += 1
    out["unique keys"] = envelope + keys + "}"
    keys = ""
    i = 0
    while len(envelope) + len('"payload":{') + len(keys) + len('"k%d":0' % i) + 3 <= LIMIT:
        keys += ("," if keys else "") + '"k%d":0' % i
        i += 1
    out["keys in the payload"] = envelope + '"payload":{' + keys + "}}"
    out["floats"] = fill(envelope + '"n":[', "1.7e-308", "]}")
    out["long decimals"] = fill(envelope + '"n":[', "0." + "1234567890" * 20, "]}")
    out["escapes"] = envelope + '"s":"' + "\\u00e9" * ((LIMIT - len(envelope) - 7) // 6) + '"}'
    # The envelope, one array and 62 arrays in it: 64 containers.
    zeros = 1
    while len(envelope) + len('"c":[]}') + 62 * (2 + 2 * (zeros + 1) - 1) + 61 <= LIMIT:
        zeros += 1
    out["64 containers"] = envelope + '"c":[' + ",".join(["[" + ",".join(["0"] * zeros) + "]"] * 62) + "]}"
    # The envelope and five arrays: 6 deep.
    out["6 deep"] = fill(envelope + '"d":[[[[[', "0", "]]]]]}")
    for name, text in out.items():
        assert len(text.encode()) <= LIMIT, (name, len(text))
    return out


def handshake(port, protocol="json"):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: %s\r\n\r\n" %
                  (port, key, protocol)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        data = sock.recv(4096)
        if not data:
            raise OSError("closed during the handshake")
        head += data
    if not head.startswith(b"HTTP/1.1 101"):
        raise OSError("refused: %r" % head[:80])
    return sock, head[head.index(b"\r\n\r\n") + 4:]


def masked_frame(opcode, payload):
    mask = b"\x11\x22\x33\x44"
    length = len(payload)
    if length < 126:
        head = struct.pack("!BB", 0x80 | opcode, 0x80 | length)
    elif length < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, length)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, length)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def read_frame(sock, buffer):
    """One whole frame's payload (control frames skipped) and what is left."""
    while True:
        while len(buffer) < 2:
            buffer += _recv(sock)
        opcode = buffer[0] & 0x0F
        length = buffer[1] & 0x7F
        offset = 2
        if length == 126:
            while len(buffer) < 4:
                buffer += _recv(sock)
            length = struct.unpack("!H", buffer[2:4])[0]
            offset = 4
        elif length == 127:
            while len(buffer) < 10:
                buffer += _recv(sock)
            length = struct.unpack("!Q", buffer[2:10])[0]
            offset = 10
        while len(buffer) < offset + length:
            buffer += _recv(sock)
        payload, buffer = buffer[offset:offset + length], buffer[offset + length:]
        if opcode == 8:
            raise OSError("closed by the server: %r" % payload[:80])
        if opcode in (1, 2):
            return payload, buffer


def _recv(sock):
    data = sock.recv(65536)
    if not data:
        raise OSError("connection closed")
    return data


def probe(port):
    """Milliseconds from the connect to the answer of a fresh connection's GET."""
    started = time.monotonic()
    sock, rest = handshake(port)
    try:
        sock.settimeout(120)
        _, rest = read_frame(sock, rest)  # the greeting
        sock.sendall(masked_frame(1, b'{"msgId":"probe","verb":"GET","path":"/remote_router_connections"}'))
        answer, _ = read_frame(sock, rest)
        if b'"probe"' not in answer:
            raise OSError("unexpected answer %r" % answer[:80])
        return (time.monotonic() - started) * 1000
    finally:
        sock.close()


def flood(port, connections, text_file, burst=0, every_ms=0):
    """The flooding user's side: sends its text on every connection until a
    line (or the end) comes on stdin; prints SENT <frames>. With a burst,
    `burst` texts every `every_ms`, spread over its connections, instead of
    flat out."""
    with open(text_file, "rb") as f:
        frame = masked_frame(1, f.read())
    batch = frame * 16
    socks = []
    for _ in range(connections):
        try:
            sock, _ = handshake(port)
        except OSError:
            continue
        sock.setblocking(False)
        socks.append(sock)
    print("READY %d" % len(socks), flush=True)
    if burst:
        burst_flood(socks, frame, burst, every_ms / 1000.0)
        return
    pending = {sock: memoryview(batch) for sock in socks}
    sent = 0
    while socks:
        readable, writable, _ = select.select(socks + [sys.stdin], socks, [], 0.5)
        if sys.stdin in readable:
            break
        for sock in readable:
            try:
                if not sock.recv(1 << 16):
                    socks.remove(sock)
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                socks.remove(sock)
        for sock in writable:
            if sock not in socks:
                continue
            try:
                n = sock.send(pending[sock])
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                socks.remove(sock)
                continue
            rest = pending[sock][n:]
            if len(rest) == 0:
                sent += 16
                rest = memoryview(batch)
            pending[sock] = rest
    print("SENT %d OPEN %d" % (sent, len(socks)), flush=True)


def burst_flood(socks, frame, burst, every):
    """`burst` frames every `every` seconds over `socks`, round robin; what
    a connection cannot take yet waits for it, and the next burst comes on
    time all the same."""
    pending = {sock: b"" for sock in socks}
    next_burst = time.monotonic()
    turn = 0
    sent = 0
    while socks:
        now = time.monotonic()
        if now >= next_burst:
            for _ in range(burst):
                sock = socks[turn % len(socks)]
                turn += 1
                pending[sock] += frame
                sent += 1
            next_burst += every
            if next_burst < now:
                next_burst = now + every
        waiting = [sock for sock in socks if pending[sock]]
        readable, writable, _ = select.select(socks + [sys.stdin], waiting, [],
                                              max(0.0, next_burst - time.monotonic()))
        if sys.stdin in readable:
            break
        for sock in readable:
            try:
                if not sock.recv(1 << 16):
                    socks.remove(sock)
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                socks.remove(sock)
        for sock in writable:
            if sock not in socks:
                continue
            try:
                n = sock.send(pending[sock])
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                socks.remove(sock)
                continue
            pending[sock] = pending[sock][n:]
    print("SENT %d OPEN %d" % (sent, len(socks)), flush=True)


def unused_uids(count, start=70000):
    taken = set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/status" % entry) as status:
                    for line in status:
                        if line.startswith("Uid:"):
                            taken.update(int(x) for x in line.split()[1:3])
                            break
            except OSError:
                pass
    uids = []
    uid = start
    while len(uids) < count:
        free = uid not in taken
        for lookup in (pwd.getpwuid, grp.getgrgid):
            try:
                lookup(uid)
                free = False
            except KeyError:
                pass
        if free:
            uids.append(uid)
        uid += 1
    return uids


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def main(bin_dir):
    if os.geteuid() != 0:
        sys.exit("needs root: the flooding users are other uids (setpriv)")
    probes = int(os.environ.get("VYRO_BENCH_PROBES", "100"))
    users = int(os.environ.get("VYRO_BENCH_USERS", "10"))
    connections = int(os.environ.get("VYRO_BENCH_CONNECTIONS", "19"))
    host = subprocess.Popen([os.path.join(bin_dir, "api_ws_host")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    line = host.stdout.readline().split()
    if len(line) != 2 or line[0] != "PORT":
        sys.exit("api_ws_host did not start")
    port = int(line[1])
    workdir = "/var/tmp/vyro_bench_flood_%d" % os.getpid()
    os.makedirs(workdir, exist_ok=True)
    os.chmod(workdir, 0o755)
    # Each case: its name, its text, its users, their connections each, and
    # a burst (texts, ms between) or None for flat out.
    chosen = os.environ.get("VYRO_BENCH_TEXTS")
    all_texts = texts()
    cases = [("no flood", None, 0, 0, None)] + [(name, text, users, connections, None)
                                               for name, text in all_texts.items()
                                               if not chosen or name in chosen.split(",")]
    if os.environ.get("VYRO_BENCH_SPREADS", "1") != "0":
        numbers = all_texts["numbers"]
        cases += [("numbers, 48 users x 4 connections", numbers, 48, 4, None),
                  ("numbers, 10 users x 4 connections, 20 texts each every 30 ms", numbers, 10, 4, (20, 30)),
                  ("numbers, 40 users x 1 connection, 20 texts each every 40 ms", numbers, 40, 1, (20, 40))]
    uids = unused_uids(max(case[2] for case in cases) or 1)
    print("load %.2f; %d users x %d connections; %d probes a text; uids %d to %d" %
          (os.getloadavg()[0], users, connections, probes, uids[0], uids[-1]))
    try:
        for name, text, case_users, case_connections, burst in cases:
            flooders = []
            if text is not None:
                text_file = os.path.join(workdir, "text")
                with open(text_file, "w") as f:
                    f.write(text)
                os.chmod(text_file, 0o644)
                for uid in uids[:case_users]:
                    flooders.append(subprocess.Popen(
                        ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", sys.executable,
                         os.path.abspath(__file__), "flood", str(port), str(case_connections), text_file] +
                        ([str(burst[0]), str(burst[1])] if burst else []),
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
                opened = sum(int(f.stdout.readline().split()[1]) for f in flooders)
                # The flood under way before the first probe.
                time.sleep(1)
            times = []
            failures = 0
            for _ in range(probes):
                try:
                    times.append(probe(port))
                except OSError:
                    failures += 1
                time.sleep(0.02)
            sent = 0
            for f in flooders:
                f.stdin.write("stop\n")
                f.stdin.flush()
                out = f.stdout.readline().split()
                sent += int(out[1]) if len(out) > 1 else 0
                f.wait(timeout=60)
            size = len(text.encode()) if text else 0
            if times:
                print("%s%s: root's fresh handshake + GET p50 %.1f ms, p99 %.1f ms, max %.1f ms (%d probes%s)%s" %
                      (name, " (%d bytes)" % size if text and not name.startswith("numbers,") else "",
                       statistics.median(times),
                       percentile(times, 0.99), max(times), len(times),
                       ", %d failed" % failures if failures else "",
                       "; flood: %d connections, %d frames sent" % (opened, sent) if text else ""))
            else:
                print("%s: every probe failed" % name)
    finally:
        host.stdin.write("stop\n")
        host.stdin.flush()
        host.wait(timeout=120)
        for entry in os.listdir(workdir):
            os.unlink(os.path.join(workdir, entry))
        os.rmdir(workdir)
    print("aim: p99 under 100 ms beside every flood; load after %.2f" % os.getloadavg()[0])


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "flood":
        flood(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    elif len(sys.argv) == 7 and sys.argv[1] == "flood":
        flood(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), int(sys.argv[6]))
    elif len(sys.argv) == 2:
        main(sys.argv[1])
    else:
        sys.exit(__doc__)
