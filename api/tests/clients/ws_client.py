#!/usr/bin/python3
"""A scripted websocket client for the local API server's tests.

Usage:
  ws_client.py session <port> <script-json>
      Opens ws://127.0.0.1:<port>/ with python3-websockets (10.x) and runs
      the script's steps. Prints one line per observation:
        OPEN <subprotocol>      REFUSED <status>       FRAME <json>
        EVENT <name>            CLOSED <code> <reason> DONE
      FRAME holds {"text": <parsed JSON or raw text>} or {"hex": <bytes>};
      a frame over 64 KiB only {"size": n}.
  ws_client.py raw <port> <mode> <origin> <protocols>
      Speaks the handshake by hand and prints STATUS <code> <reason>,
      PROTOCOL <name> and EOF. Modes: handshake (just the upgrade),
      early (a frame instead of the upgrade request), after_close (a close
      frame, then a text frame and garbage), silent (reads and answers
      nothing, pings included, until the server closes: EOF <ms>),
      slow_frame (a frame of 1000 bytes begun with 10, then nothing more:
      EOF <ms> when the server closes).
  ws_client.py hold <port> <count> <claim> <send>
      Opens <count> connections ("json" handshake), begins on each a binary
      frame announcing <claim> payload bytes and sends <send> of them (or
      until the server stops taking them); prints HELD <i> <bytes sent>,
      WAITING <i> <bytes sent> when the server took none for 2 s, or
      CUT <i> <bytes sent> when it closed the connection, then READY, and
      keeps everything open until a line arrives on its standard input.
  ws_client.py many <port> <finished> <unfinished>
      Opens <finished> connections with a whole handshake, then <unfinished>
      that send half a handshake; prints OPENED <handshakes answered 101>,
      then READY, and keeps everything open until a line arrives on stdin.
  ws_client.py routes <port> <connections> <count>
      On each of <connections> connections ("json") says hello as R<i> and
      announces <count> GET routes R<i>/p<n>, in messages of 1000 routes,
      then asks for the list of remote routers and waits for that answer;
      prints ANNOUNCED <i> (or LOST <i>), then READY, and keeps everything
      open until a line arrives on stdin.
  ws_client.py http_loris <port> <count>
      Opens <count> connections to a content server and sends a request
      head one byte at a time, each connection a byte every 200 ms, never
      ending it; prints OPEN <n>, then GONE <i> <ms> as the server closes
      them, and DONE once all are gone or a line arrives on stdin.
  ws_client.py http_stall <port> <count> <path>
      Opens <count> connections, asks each for <path> and reads nothing;
      prints OPEN <n>, then DONE once a line arrives on stdin.
  ws_client.py http_get <port> <path>
      One GET; prints STATUS <code> <body bytes> <ms> (STATUS none when the
      connection failed).
  ws_client.py empties <port> <count>
      Opens <count> connections ("protobuf" handshake, a small receive
      buffer) and sends on all of them empty binary frames (6 bytes on the
      wire, a valid empty envelope) as fast as the server takes them,
      reading nothing; prints OPEN <n> (how many were answered 101) once
      every connection has sent its first frames, and SENT <frames> once a
      line arrives on stdin, then leaves.
  ws_client.py slow_frames <port> <connections> <bytes> <depth>
      Opens <connections> connections ("json") and pipelines on each, as
      fast as the server takes them, GETs of the server's own route whose
      member "padding" (which nobody reads) holds arrays <depth> deep, the
      text padded to <bytes> bytes: the frames costliest to decode for their
      size. Reads and drops whatever the server sends. Prints OPEN <n> (how
      many were answered 101) once each has sent its first frames; once a
      line arrives on stdin, SENT <frames>, READ <bytes the server sent> and
      GONE <connections the server closed>, then leaves.
  ws_client.py pipeline <port> <connections> <count> <bytes> <path> <quiet>
      Opens <connections> connections ("json") and on each sends <count>
      GETs of <path>, JSON texts of <bytes> bytes (the payload's uid padded),
      as fast as the server takes them, reading the answers meanwhile. Prints
      OPEN <n> (how many were answered 101) once each has sent its first
      frame; then, once every connection has all its answers or is closed,
      or nothing arrived for <quiet> seconds: CLOSED <i> <code> for each
      connection the server closed, LOST <i> <sent> <answered> for each
      with answers missing, RESULTS {<result code>: <count>, ...} and
      ANSWERS <answers in all>.
  ws_client.py tcp <port> <count> [wait]
      Opens <count> TCP connections and sends nothing; prints OPEN <n> (how
      many connected), then for each connection the server closes
      GONE <i> <ms>, and DONE once all are gone or a line arrives on stdin.
      With "wait", connects only once a first line arrives on stdin.

  ws_client.py subscribers <port> <connections> <count> <path>
      Opens <connections> connections ("json", a small receive buffer), sends
      on each <count> SUBSCRIBE <path> and then reads nothing; prints
      SUBSCRIBED <n> (connections that took them all), then READY, and keeps
      everything open until a line arrives on stdin.
  ws_client.py trickle <port> <path> <bytes> <ms>
      Opens a connection ("json", the kernel's default receive buffer),
      subscribes to <path>, prints READY, then reads at most <bytes> bytes of
      its socket every <ms> milliseconds, answering nothing, until a line
      arrives on stdin (EOF <read> if the server closed first); then prints
      READ <bytes read>, reads nothing more, and leaves at the next line.
  ws_client.py late_handshake <port> [<timeout>]
      Connects, prints CONNECTED, and sends its upgrade request ("json")
      only once a line arrives on stdin; prints STATUS <code> (or EOF when
      the server closed first), then GREETED when the server's first frame
      arrives or EOF when the connection ends before it. Each wait for the
      server lasts at most <timeout> seconds (default 15); one that runs out
      prints TIMEOUT instead of EOF.
  ws_client.py churn <port> <count>
      Opens <count> TCP connections one after another, each closed at once
      (before the server can ask who holds it); prints DONE <connected>.
  ws_client.py hello_churn <port> <count> <name>
      <count> times one after another: connects ("json"), takes the
      greeting, says hello as remote router <name>, takes the answer and
      drops its socket without a close; prints DONE <hellos answered>.
  ws_client.py continuations <port> <count> <first> <claim> <cap> <seconds>
      Opens <count> connections ("json"); on each, a text message's first
      frame of <first> letters, then, as fast as the server takes them, at
      most <cap> bytes in all: with <claim> "empty", empty continuation
      frames (6 bytes each) without end; else the header of one
      continuation announcing <claim> bytes (any 64-bit value) and zeros
      behind it. Reads what the server sends. Prints OPEN <n> (connections
      answered 101); then, once each connection has got the server's close
      frame (its socket then closed) or ended without one, or <seconds>
      have passed, DONE {<close code, "eof", or for one still open "cap"
      (it sent <cap>) or "open">: <count>}; and leaves at the next line on
      stdin.

In empties, slow_frames and pipeline, a connection not answered 101 prints
UNOPENED <i> <refused or the error's name> <ms it took> before OPEN.

With VYRO_TEST_CLIENT_STARTED set, every mode first prints its value as a
line of its own once the client has started (its modules loaded), before it
connects: a test counts its deadlines from there.

Script: {"protocols": [...], "origin": null|str, "max_queue": n, "rcvbuf": bytes (the
socket's receive buffer, set before it connects), "timeout": seconds (how long a frame
is waited for; default 15), "host": address (where it connects, default 127.0.0.1; an
IPv6 one such as ::ffff:127.0.0.1 from an AF_INET6 socket), "connecting": true (prints
CONNECTING just before it connects: a test times the server from there, not the
client's own start), "steps": [...]}
Steps: {"send": obj|str}, {"send_hex": hex}, {"send_big": n, "fill": char}, {"recv": n},
{"recv_path": path}, {"send_repeated": {"head": text, "part": text, "tail": text, "bytes": n}}
(head, then part as often as makes the text about n bytes, comma-separated, then tail),
{"send_file": {"path": p, "binary": bool}} (the file's bytes as one frame),
{"send_sized": {"message": obj, "size": n, "into": where,
"count": k, "frames": f}} (k copies of the message, each with n letters added: to its
"path", to its first route's path ("route"), or as its payload's uid (the
default); "frame_bytes": b instead of "size": as many letters as make the
message b bytes; each sent in f frames of about equal size, one by default),
{"keep_in_flight": {"message": obj, "size": n, "into": where, "count": k}} (the
message sized as send_sized does, or with "protobuf": true in protobuf's wire form
with a payload uid of n letters; k of them sent, then another for each answer,
until a line arrives on stdin: prints EVENT flying once the first k are sent,
then RESULTS as count_results does once every one sent is answered), {"answer": {"path": p, "result": {...}|null,
"payload": {...}|null, "drop": bool, "hold": bool}}, {"event": name}, {"wait_stdin": true},
{"close": true}, {"drop": true}, {"expect_close": true}, {"elapsed": name} (prints
ELAPSED <name> <ms since the connect began>: a test times the server from the client's
own clock, however late it reads the line),
{"flood": {"message": obj, "count": n, "key": k, "prefix": text}} (n copies of
message, each with message[k] = prefix + its index; key "routes" puts the
indices into the payload's route list instead, in messages of 1000 routes),
{"drain": true} (reads and drops frames until the connection closes; prints
nothing), {"recv_until_quiet": {"rate": bytes, "quiet": seconds, "until_stdin": bool}}
(reads frames, pausing after each so as to take at most rate bytes a second,
until none comes for the given seconds; prints each; with until_stdin, a line
on stdin ends the pausing), {"count_answers": n} (reads frames
until n of them carry a result, or the timeout; prints ANSWERS <count>),
{"count_frames": {"path": p, "count": n}} (reads frames until n of them are on
path p, or the timeout; prints none of them, then FRAMES <count>),
{"count_results": n} (the same, printing none of them; then RESULTS
{<result code>: <count>, ...}), {"serve": {"rate": n}} (a remote router's
loop: answers every GET and SET it reads with SUCCESS, at most n a second,
printing none of them, until the connection closes; then SERVED <count>).
"""
import asyncio
import json
import os
import select
import socket
import struct
import sys
import time

TIMEOUT = 15


def say(*words):
    sys.stdout.write(" ".join(str(w) for w in words) + "\n")
    sys.stdout.flush()


def frame_json(data):
    if len(data) > 65536:
        return {"size": len(data)}
    if isinstance(data, bytes):
        return {"hex": data.hex()}
    try:
        return {"text": json.loads(data)}
    except ValueError:
        return {"text": data}


async def recv_frame(ws):
    data = await asyncio.wait_for(ws.recv(), TIMEOUT)
    say("FRAME", json.dumps(frame_json(data)))
    return data


def path_of(data):
    if isinstance(data, bytes):
        return None
    try:
        return json.loads(data).get("path")
    except (ValueError, AttributeError):
        return None


async def session(port, script):
    # A script that floods the server may wait longer for its answers on a
    # busy machine than the default allows.
    global TIMEOUT
    TIMEOUT = script.get("timeout", TIMEOUT)
    import websockets
    from websockets.exceptions import ConnectionClosed, InvalidStatusCode

    headers = {}
    kwargs = {}
    if script.get("origin") is not None:
        kwargs["origin"] = script["origin"]
    if "max_queue" in script:
        kwargs["max_queue"] = script["max_queue"]
        kwargs["read_limit"] = 1024
    if "rcvbuf" in script:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, script["rcvbuf"])
        sock.settimeout(TIMEOUT)
        sock.connect(("127.0.0.1", port))
        sock.settimeout(None)
        kwargs["sock"] = sock
    host = script.get("host", "127.0.0.1")
    if script.get("connecting"):
        say("CONNECTING")
    connect_began = asyncio.get_running_loop().time()
    try:
        ws = await websockets.connect("ws://%s:%d/" % ("[%s]" % host if ":" in host else host, port),
                                      subprotocols=script.get("protocols") or None,
                                      max_size=None, open_timeout=TIMEOUT,
                                      close_timeout=TIMEOUT, ping_interval=None,
                                      extra_headers=headers, **kwargs)
    except InvalidStatusCode as e:
        say("REFUSED", e.status_code)
        say("DONE")
        return
    say("OPEN", ws.subprotocol)
    loop = asyncio.get_running_loop()
    try:
        for step in script.get("steps", []):
            if "send" in step:
                value = step["send"]
                await ws.send(value if isinstance(value, str) else json.dumps(value))
            elif "send_hex" in step:
                await ws.send(bytes.fromhex(step["send_hex"]))
            elif "send_sized" in step:
                spec = step["send_sized"]
                text = sized_text(spec)
                frames = spec.get("frames", 1)
                for _ in range(spec.get("count", 1)):
                    if frames == 1:
                        await ws.send(text)
                    else:
                        # One message in `frames` frames: the first a
                        # `frames`th of it, the rest in the others.
                        step_size = -(-len(text) // frames)
                        await ws.send(text[i:i + step_size] for i in range(0, len(text), step_size))
            elif "send_big" in step:
                await ws.send(step.get("fill", "x") * step["send_big"])
            elif "send_repeated" in step:
                await ws.send(repeated_text(step["send_repeated"]))
            elif "send_file" in step:
                with open(step["send_file"]["path"], "rb") as source:
                    data = source.read()
                await ws.send(data if step["send_file"].get("binary") else data.decode())
            elif "recv" in step:
                for _ in range(step["recv"]):
                    await recv_frame(ws)
            elif "recv_path" in step:
                while path_of(await recv_frame(ws)) != step["recv_path"]:
                    pass
            elif "answer" in step:
                wanted = step["answer"]
                while True:
                    data = await recv_frame(ws)
                    if path_of(data) == wanted["path"]:
                        break
                if wanted.get("hold"):
                    say("EVENT", "asked")
                    await loop.run_in_executor(None, sys.stdin.readline)
                if wanted.get("drop"):
                    ws.transport.abort()
                    await ws.wait_closed()
                    say("CLOSED", "dropped")
                    break
                asked = json.loads(data)
                reply = {"msgId": asked.get("msgId", ""), "verb": asked.get("verb"),
                         "path": asked.get("path"), "origin": script.get("origin_id", "")}
                if wanted.get("result") is not None:
                    reply["result"] = wanted["result"]
                if wanted.get("payload") is not None:
                    reply["payload"] = wanted["payload"]
                if wanted.get("msg_id") is not None:
                    reply["msgId"] = wanted["msg_id"]
                await ws.send(json.dumps(reply))
            elif "flood" in step:
                await flood(ws, step["flood"])
            elif "keep_in_flight" in step:
                await keep_in_flight(ws, step["keep_in_flight"])
            elif "recv_until_quiet" in step:
                spec = step["recv_until_quiet"]
                # A line on stdin ends the pauses: what is left is read at
                # once.
                hurry = (loop.run_in_executor(None, sys.stdin.readline)
                         if spec.get("until_stdin") else None)
                while True:
                    try:
                        data = await asyncio.wait_for(ws.recv(), spec["quiet"])
                    except asyncio.TimeoutError:
                        break
                    say("FRAME", json.dumps(frame_json(data)))
                    pause = asyncio.ensure_future(asyncio.sleep(len(data) / spec["rate"]))
                    if hurry is None:
                        await pause
                    elif not hurry.done():
                        await asyncio.wait([pause, hurry], return_when=asyncio.FIRST_COMPLETED)
                    pause.cancel()
            elif "count_answers" in step:
                answers = 0
                try:
                    while answers < step["count_answers"]:
                        data = await recv_frame(ws)
                        if isinstance(data, str) and '"result"' in data:
                            answers += 1
                finally:
                    say("ANSWERS", answers)
            elif "count_frames" in step:
                wanted = step["count_frames"]
                frames = 0
                try:
                    while frames < wanted["count"]:
                        data = await asyncio.wait_for(ws.recv(), TIMEOUT)
                        if path_of(data) == wanted["path"]:
                            frames += 1
                finally:
                    say("FRAMES", frames)
            elif "count_results" in step:
                codes = {}
                answered = 0
                try:
                    while answered < step["count_results"]:
                        code = result_code(await asyncio.wait_for(ws.recv(), TIMEOUT))
                        if code is not None:
                            codes[code] = codes.get(code, 0) + 1
                            answered += 1
                finally:
                    say("RESULTS", json.dumps(codes))
            elif "serve" in step:
                await serve(ws, step["serve"]["rate"], script.get("origin_id", ""))
            elif "drain" in step:
                try:
                    while True:
                        await ws.recv()
                except ConnectionClosed:
                    pass
            elif "event" in step:
                say("EVENT", step["event"])
            elif "elapsed" in step:
                say("ELAPSED", step["elapsed"], int((loop.time() - connect_began) * 1000))
            elif "wait_stdin" in step:
                await loop.run_in_executor(None, sys.stdin.readline)
            elif "close" in step:
                await ws.close()
                say("CLOSED", ws.close_code, ws.close_reason)
            elif "drop" in step:
                ws.transport.abort()
                await ws.wait_closed()
                say("CLOSED", "dropped")
            elif "expect_close" in step:
                try:
                    while True:
                        await recv_frame(ws)
                except ConnectionClosed:
                    pass
                say("CLOSED", ws.close_code, ws.close_reason)
    except ConnectionClosed:
        say("CLOSED", ws.close_code, ws.close_reason)
    except asyncio.TimeoutError:
        say("TIMEOUT")
    say("DONE")


def repeated_text(spec):
    """A send_repeated step's text: head, then part as often as makes it about
    bytes long, comma-separated, then tail."""
    head, part, tail = spec["head"], spec["part"], spec["tail"]
    count = max(1, (spec["bytes"] - len(head) - len(tail)) // (len(part) + 1))
    return head + ",".join([part] * count) + tail


def sized_text(spec):
    """The text of a send_sized or keep_in_flight step's message."""
    message = json.loads(json.dumps(spec["message"]))
    where = spec.get("into", "uid")

    def with_letters(count):
        copy = json.loads(json.dumps(message))
        letters = "u" * count
        if where == "path":
            copy["path"] += letters
        elif where == "route":
            copy["payload"]["route"][0]["path"] += letters
        else:
            copy["payload"] = {"uid": letters}
        return json.dumps(copy)

    if "frame_bytes" in spec:
        return with_letters(spec["frame_bytes"] - len(with_letters(0)))
    return with_letters(spec["size"])


RESULT_NAMES = {1: "SUCCESS", 0: "INVALID", -1: "INVALID_ARG", -2: "INVALID_DEVICE", -3: "NO_SUCH_PATH",
                -4: "CANCELLED", -5: "NOT_IMPLEMENTED", -6: "INVALID_VERB", -7: "NOT_READY", -8: "FAULTED",
                -9: "UNREACHABLE", -10: "UNAUTHORIZED", -11: "DUPLICATE_NAME", -12: "NOT_FOUND",
                -13: "EXCEPTION", -14: "CONFLICT"}
VERB_NUMBERS = {"GET": 1, "SET": 2}


def pb_varint(n):
    n &= (1 << 64) - 1
    out = bytearray()
    while True:
        low = n & 0x7F
        n >>= 7
        if not n:
            out.append(low)
            return bytes(out)
        out.append(low | 0x80)


def pb_bytes_field(number, value):
    return pb_varint(number << 3 | 2) + pb_varint(len(value)) + value


def pb_fields(data):
    """The (number, value) pairs of a protobuf message's wire form."""
    def varint_at(i):
        value = shift = 0
        while True:
            byte = data[i]
            i += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                return value, i
    i = 0
    while i < len(data):
        key, i = varint_at(i)
        kind = key & 7
        if kind == 0:
            value, i = varint_at(i)
        elif kind == 2:
            length, i = varint_at(i)
            value = data[i:i + length]
            i += length
        elif kind in (1, 5):
            size = 8 if kind == 1 else 4
            value = data[i:i + size]
            i += size
        else:
            return
        yield key >> 3, value


def pb_request(message, uid):
    """A GET or SET envelope in protobuf's wire form, its payload a
    remote_router_connection whose uid is `uid`."""
    inner = pb_bytes_field(2, uid.encode())
    payload = (pb_bytes_field(1, b"type.googleapis.com/vyro.protocol.api.remote_router_connection") +
               pb_bytes_field(2, inner))
    return (pb_varint(2 << 3) + pb_varint(VERB_NUMBERS[message["verb"]]) +
            pb_bytes_field(3, message["path"].encode()) + pb_bytes_field(6, payload))


def pb_result_code(data):
    """The result code's name of a protobuf envelope, None when it has no result."""
    try:
        for number, value in pb_fields(data):
            if number == 5:
                code = 0
                for inner_number, inner_value in pb_fields(value):
                    if inner_number == 1:
                        code = inner_value - (1 << 64) if inner_value >= 1 << 63 else inner_value
                return RESULT_NAMES.get(code, str(code))
    except IndexError:
        pass
    return None


async def keep_in_flight(ws, spec):
    """Keeps spec["count"] copies of the message in flight (another sent for
    each answer) until a line arrives on stdin; then takes the answers still
    owed and prints RESULTS as count_results does. With "protobuf": true the
    message goes in protobuf's wire form (the session's protocol must be
    "protobuf"), its payload's uid "size" letters."""
    loop = asyncio.get_running_loop()
    binary = spec.get("protobuf", False)
    text = pb_request(spec["message"], "u" * spec["size"]) if binary else sized_text(spec)
    read_code = pb_result_code if binary else result_code
    told = loop.run_in_executor(None, sys.stdin.readline)
    owed = 0
    codes = {}
    try:
        for _ in range(spec["count"]):
            await ws.send(text)
            owed += 1
        say("EVENT", "flying")
        while owed:
            data = await asyncio.wait_for(ws.recv(), TIMEOUT)
            code = read_code(data) if isinstance(data, bytes) == binary else None
            if code is None:
                continue
            codes[code] = codes.get(code, 0) + 1
            owed -= 1
            if not told.done():
                await ws.send(text)
                owed += 1
    finally:
        say("RESULTS", json.dumps(codes))


def result_code(data):
    """The result code a frame carries (a text frame's JSON or a binary
    frame's protobuf envelope), None when it carries none."""
    if isinstance(data, bytes):
        return pb_result_code(data)
    try:
        result = json.loads(data).get("result")
    except (ValueError, AttributeError):
        return None
    return None if result is None else result.get("code", "")


async def serve(ws, rate, origin):
    loop = asyncio.get_running_loop()
    served = 0
    # Each answer takes its slot 1/rate after the previous one's. A sleep
    # that overshoots (a loaded machine) is made up by answering at once,
    # but a quiet spell earns a burst of at most a tenth of a second's.
    next_slot = loop.time()
    try:
        while True:
            data = await ws.recv()
            if isinstance(data, bytes):
                continue
            try:
                asked = json.loads(data)
            except ValueError:
                continue
            if asked.get("verb") not in ("GET", "SET") or "result" in asked:
                continue
            await ws.send(json.dumps({"msgId": asked.get("msgId", ""), "verb": asked["verb"],
                                      "path": asked.get("path"), "origin": origin,
                                      "result": {"code": "SUCCESS"}}))
            served += 1
            now = loop.time()
            next_slot = max(next_slot, now - 0.1) + 1.0 / rate
            if next_slot - now > 0.005:
                await asyncio.sleep(next_slot - now)
    finally:
        say("SERVED", served)


async def flood(ws, spec):
    message = spec["message"]
    count = spec["count"]
    prefix = spec.get("prefix", "")
    key = spec["key"]
    if key == "routes":
        route = message["payload"]["route"][0]
        for start in range(0, count, 1000):
            routes = []
            for i in range(start, min(count, start + 1000)):
                one = dict(route)
                one["path"] = prefix + str(i)
                routes.append(one)
            copy = dict(message)
            copy["payload"] = {"route": routes}
            await ws.send(json.dumps(copy))
        return
    for i in range(count):
        copy = dict(message)
        copy[key] = prefix + str(i)
        await ws.send(json.dumps(copy))


def recv_some(sock):
    """What a non-blocking socket has: its bytes, b"" once it is closed or
    failed, None when nothing waits yet."""
    try:
        return sock.recv(1 << 16)
    except BlockingIOError:
        return None
    except OSError:
        return b""


def frame_head(opcode, length):
    head = bytes([0x80 | opcode])
    if length < 126:
        return head + bytes([0x80 | length])
    if length < 65536:
        return head + bytes([0x80 | 126]) + struct.pack("!H", length)
    return head + bytes([0x80 | 127]) + struct.pack("!Q", length)


def handshake(port, protocols="json"):
    """A connection answered 101, or None."""
    return handshake_rest(port, protocols)[0]


def hold(port, count, claim, send):
    socks = []
    for i in range(count):
        sock = handshake(port)
        if sock is None:
            say("CUT", i, 0)
            continue
        socks.append(sock)
        sent = 0
        try:
            sock.sendall(frame_head(2, claim) + os.urandom(4))
            chunk = b"\x00" * 65536
            sock.settimeout(2)
            while sent < send:
                n = min(len(chunk), send - sent)
                sock.sendall(chunk[:n])
                sent += n
            say("HELD", i, sent)
        except socket.timeout:
            say("WAITING", i, sent)
        except OSError:
            say("CUT", i, sent)
    say("READY")
    sys.stdin.readline()
    for sock in socks:
        sock.close()


def split_hold(port, count, first, claim, with_handshake):
    """Opens `count` connections; on each, in one write, a text message's
    first frame of `first` letters and the header of its continuation
    claiming `claim` bytes (with the upgrade request, too, when
    `with_handshake`); sends nothing more until told, then closes them."""
    # A zero mask leaves the payload as written.
    head = bytes([0x01, 0x80 | 126]) + struct.pack("!H", first) + bytes(4)
    cont = bytes([0x80, 0x80 | 127]) + struct.pack("!Q", claim) + bytes(4)
    frames = head + b"a" * first + cont
    socks = []
    for i in range(count):
        if with_handshake:
            sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
            request = ("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: json\r\n\r\n" % port)
            sock.sendall(request.encode() + frames)
            answer = sock.recv(12)
            if not answer.startswith(b"HTTP/1.1 101"):
                say("CUT", i)
                continue
        else:
            sock = handshake(port)
            if sock is None:
                say("CUT", i)
                continue
            sock.sendall(frames)
        socks.append(sock)
    say("READY", len(socks))
    sys.stdin.readline()
    for sock in socks:
        sock.close()


def flat_out(socks, batch, reading):
    """Sends `batch` on every one of `socks` (non-blocking) again and again,
    as fast as the server takes it, until a line arrives on stdin; with
    `reading`, reads and drops what the server sends meanwhile. Prints
    OPEN <connections> once each has sent its first bytes. Returns the bytes
    sent, the bytes read and how many connections the server closed; closes
    the rest."""
    # What is left of each connection's batch (a frame may be cut).
    left = {s.fileno(): (s, b"") for s in socks}
    counts = {"sent": 0, "read": 0, "gone": 0}

    def drop(fd):
        left[fd][0].close()
        del left[fd]
        counts["gone"] += 1

    def send_some(fd):
        s, rest = left[fd]
        data = rest or batch
        try:
            n = s.send(data)
        except BlockingIOError:
            return
        except OSError:
            drop(fd)
            return
        counts["sent"] += n
        left[fd] = (s, data[n:])

    def read_some(fd):
        data = recv_some(left[fd][0])
        if data is None:
            return
        counts["read"] += len(data)
        if not data:
            drop(fd)

    for fd in list(left):
        send_some(fd)
    say("OPEN", len(socks))
    while True:
        readable, writable, _ = select.select([0] + (list(left) if reading else []), list(left), [], 1)
        if 0 in readable:
            break
        for fd in readable:
            if fd in left:
                read_some(fd)
        for fd in writable:
            if fd in left:
                send_some(fd)
    sys.stdin.readline()
    for s, _ in left.values():
        s.close()
    return counts["sent"], counts["read"], counts["gone"]


def open_flat_out(port, count, protocols, rcvbuf=None):
    """`count` connections answered 101, non-blocking, for flat_out. Each
    that is not prints UNOPENED <i> <why> <ms it took>."""
    socks = []
    for i in range(count):
        began = time.monotonic()
        try:
            sock = handshake(port, protocols)
            why = "refused"
        except OSError as e:
            sock = None
            why = type(e).__name__
        if sock is None:
            say("UNOPENED", i, why, int((time.monotonic() - began) * 1000))
        else:
            if rcvbuf is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            sock.setblocking(False)
            socks.append(sock)
    return socks


def pipeline(port, connections, count, size, path, quiet):
    socks = open_flat_out(port, connections, "json")

    def request(i, n):
        text = json.dumps({"msgId": "c%d-%d" % (i, n), "verb": "GET", "path": path, "payload": {"uid": ""}})
        text = text[:-3] + "u" * max(0, size - len(text)) + '"}}'
        # A zero mask leaves the payload as written.
        return frame_head(1, len(text)) + bytes(4) + text.encode()

    conns = {}
    for i, s in enumerate(socks):
        conns[s.fileno()] = {"i": i, "sock": s, "next": 0, "out": b"", "in": b"", "answered": 0,
                             "closed": None, "greeted": False}
    codes = {}

    def fill(c):
        # A few requests at a time, so that the memory of the client stays small.
        while len(c["out"]) < 65536 and c["next"] < count:
            c["out"] += request(c["i"], c["next"])
            c["next"] += 1

    def done(c):
        return c["closed"] is not None or (c["answered"] >= count and not c["out"] and c["next"] >= count)

    def parse(c):
        buf = c["in"]
        while len(buf) >= 2:
            opcode = buf[0] & 0x0F
            length = buf[1] & 0x7F
            at = 2
            if length == 126:
                if len(buf) < 4:
                    break
                length = struct.unpack("!H", buf[2:4])[0]
                at = 4
            elif length == 127:
                if len(buf) < 10:
                    break
                length = struct.unpack("!Q", buf[2:10])[0]
                at = 10
            if len(buf) < at + length:
                break
            payload = buf[at:at + length]
            buf = buf[at + length:]
            if opcode == 8:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005
                c["closed"] = code
                break
            if opcode != 1:
                continue
            code = result_code(payload.decode("utf-8", "replace"))
            if code is None:
                continue
            codes[code] = codes.get(code, 0) + 1
            c["answered"] += 1
        c["in"] = buf

    for c in conns.values():
        fill(c)
    say("OPEN", len(socks))
    last = time.monotonic()
    while True:
        live = [fd for fd, c in conns.items() if not done(c)]
        if not live:
            break
        if time.monotonic() - last > quiet:
            break
        readable, writable, _ = select.select(live, [fd for fd in live if conns[fd]["out"]], [], 1)
        for fd in readable:
            c = conns[fd]
            data = recv_some(c["sock"])
            if data is None:
                continue
            if not data:
                if c["closed"] is None:
                    c["closed"] = 1006
                continue
            last = time.monotonic()
            c["in"] += data
            parse(c)
        for fd in writable:
            c = conns[fd]
            if c["closed"] is not None:
                continue
            try:
                n = c["sock"].send(c["out"])
            except BlockingIOError:
                continue
            except OSError:
                c["closed"] = 1006
                continue
            if n:
                last = time.monotonic()
            c["out"] = c["out"][n:]
            fill(c)
    answers = 0
    for c in conns.values():
        answers += c["answered"]
        if c["closed"] is not None:
            say("CLOSED", c["i"], c["closed"])
        if c["answered"] < count:
            say("LOST", c["i"], c["next"], c["answered"])
        c["sock"].close()
    say("RESULTS", json.dumps(codes))
    say("ANSWERS", answers)


def empties(port, count):
    socks = open_flat_out(port, count, "protobuf", 4096)
    # An empty binary frame: its header, no length, and its mask.
    batch = b"".join(b"\x82\x80" + os.urandom(4) for _ in range(1024))
    sent, _, _ = flat_out(socks, batch, False)
    say("SENT", sent // 6)


def handshake_rest(port, protocols="json"):
    """A connection answered 101 and the bytes the server sent after its
    answer's head; (None, b"") when it was not."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    request = ("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: %s\r\n\r\n" % (port, protocols))
    sock.sendall(request.encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            sock.close()
            return None, b""
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 101"):
        sock.close()
        return None, b""
    return sock, rest


def close_code(data):
    """The code of the first close frame among the server's (unmasked)
    frames in `data`: None while there is none yet, 1005 for one without a
    code."""
    at = 0
    while at + 2 <= len(data):
        opcode = data[at] & 0x0F
        length = data[at + 1] & 0x7F
        at += 2
        if length == 126:
            if at + 2 > len(data):
                return None
            length = struct.unpack("!H", data[at:at + 2])[0]
            at += 2
        elif length == 127:
            if at + 8 > len(data):
                return None
            length = struct.unpack("!Q", data[at:at + 8])[0]
            at += 8
        if at + length > len(data):
            return None
        if opcode == 8:
            return struct.unpack("!H", data[at:at + 2])[0] if length >= 2 else 1005
        at += length
    return None


def continuations(port, count, first, claim, cap, seconds):
    import time
    def header(byte0, length):
        # The shortest length form, and a zero mask (the payload as written).
        if length < 126:
            return bytes([byte0, 0x80 | length]) + bytes(4)
        if length < 65536:
            return bytes([byte0, 0x80 | 126]) + struct.pack("!H", length) + bytes(4)
        return bytes([byte0, 0x80 | 127]) + struct.pack("!Q", length) + bytes(4)

    head = header(0x01, first) + b"a" * first
    if claim == "empty":
        prefix = head
        batch = header(0x00, 0) * 10922
    else:
        prefix = head + header(0x80, int(claim))
        batch = bytes(65536)
    conns = {}
    for _ in range(count):
        try:
            sock, rest = handshake_rest(port)
        except OSError:
            sock = None
        if sock is None:
            continue
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
        sock.setblocking(False)
        conns[sock.fileno()] = {"sock": sock, "read": rest, "out": prefix, "sent": 0}
    say("OPEN", len(conns))
    outcomes = {}

    def end(fd, outcome):
        conn = conns.pop(fd)
        conn["sock"].close()
        outcomes[outcome] = outcomes.get(outcome, 0) + 1

    deadline = time.monotonic() + seconds
    while conns and time.monotonic() < deadline:
        writing = [fd for fd, c in conns.items() if c["sent"] < cap]
        readable, writable, _ = select.select(list(conns), writing, [], 0.2)
        for fd in readable:
            conn = conns.get(fd)
            if conn is None:
                continue
            data = recv_some(conn["sock"])
            if data is None:
                continue
            if not data:
                code = close_code(conn["read"])
                end(fd, str(code) if code is not None else "eof")
                continue
            conn["read"] += data
            code = close_code(conn["read"])
            if code is not None:
                end(fd, str(code))
        for fd in writable:
            conn = conns.get(fd)
            if conn is None:
                continue
            data = conn["out"] or batch
            data = data[:cap - conn["sent"]]
            try:
                n = conn["sock"].send(data)
            except BlockingIOError:
                continue
            except OSError:
                code = close_code(conn["read"])
                end(fd, str(code) if code is not None else "eof")
                continue
            conn["sent"] += n
            conn["out"] = data[n:]
    # Still open: those that sent all they may, and the others.
    for fd in list(conns):
        end(fd, "cap" if conns[fd]["sent"] >= cap else "open")
    say("DONE", json.dumps(outcomes, sort_keys=True))
    sys.stdin.readline()


def slow_get(size, depth):
    """A GET of the server's own route, `size` bytes of JSON, whose unknown
    member holds arrays `depth` deep, as many as fit."""
    nest = "[" * depth + "]" * depth
    head = '{"msgId":"slow","verb":"GET","path":"/remote_router_connections","padding":['
    tail = '],"filler":""}'
    count = max(1, (size - len(head) - len(tail)) // (len(nest) + 1))
    text = head + ",".join([nest] * count) + tail
    if len(text) < size:
        text = text[:-2] + "z" * (size - len(text)) + '"}'
    return text.encode()


def slow_frames(port, connections, size, depth):
    socks = open_flat_out(port, connections, "json")
    # A zero mask leaves the payload as written; 16 frames a write.
    text = slow_get(size, depth)
    batch = (frame_head(1, len(text)) + bytes(4) + text) * 16
    sent, read, gone = flat_out(socks, batch, True)
    say("SENT", sent // (len(text) + 8))
    say("READ", read)
    say("GONE", gone)


def many(port, finished, unfinished):
    socks = []
    opened = 0
    for _ in range(finished):
        try:
            sock = handshake(port)
        except OSError:
            sock = None
        if sock is not None:
            opened += 1
            socks.append(sock)
    half = ("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n" % port).encode()
    for _ in range(unfinished):
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
            sock.sendall(half)
            socks.append(sock)
        except OSError:
            pass
    say("OPENED", opened)
    say("READY")
    sys.stdin.readline()
    for sock in socks:
        sock.close()


async def announce_routes(port, index, count):
    import websockets
    origin = "R%d" % index
    ws = await websockets.connect("ws://127.0.0.1:%d/" % port, subprotocols=["json"], max_size=None,
                                  open_timeout=TIMEOUT, close_timeout=TIMEOUT, ping_interval=None)
    await asyncio.wait_for(ws.recv(), TIMEOUT)
    await ws.send(json.dumps({"verb": "BROADCAST", "path": "/remote_router_hello", "origin": origin,
                              "payload": {"uid": origin}}))
    for start in range(0, count, 1000):
        routes = [{"verb": "GET", "path": "%s/p%d" % (origin, i)} for i in range(start, min(count, start + 1000))]
        await ws.send(json.dumps({"verb": "BROADCAST", "path": "/register_remote_route", "origin": origin,
                                  "payload": {"route": routes}}))
    await ws.send(json.dumps({"msgId": "sync", "verb": "GET", "path": "/remote_router_connections"}))
    while path_of(await asyncio.wait_for(ws.recv(), TIMEOUT)) != "/remote_router_connections":
        pass
    return ws


async def routes(port, connections, count):
    held = []
    for i in range(connections):
        try:
            held.append(await announce_routes(port, i, count))
            say("ANNOUNCED", i)
        except Exception:
            say("LOST", i)
    say("READY")
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    for ws in held:
        ws.transport.abort()


def http_loris(port, count):
    import select
    import time
    socks = []
    for _ in range(count):
        try:
            socks.append(socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT))
        except OSError:
            pass
    say("OPEN", len(socks))
    head = b"GET / HTTP/1.0\r\nX-Slow: " + b"z" * 100000
    began = time.monotonic()
    alive = {s.fileno(): (i, s, 0) for i, s in enumerate(socks)}
    while alive:
        ready, _, _ = select.select(list(alive) + [0], [], [], 0.2)
        if 0 in ready:
            break
        for fd in list(alive):
            i, s, sent = alive[fd]
            gone = False
            if fd in ready:
                try:
                    gone = not s.recv(4096)
                except OSError:
                    gone = True
            if not gone:
                try:
                    s.send(head[sent:sent + 1])
                    alive[fd] = (i, s, sent + 1)
                except OSError:
                    gone = True
            if gone:
                say("GONE", i, int((time.monotonic() - began) * 1000))
                del alive[fd]
                s.close()
    say("DONE")


def http_stall(port, count, path):
    socks = []
    for _ in range(count):
        try:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.connect(("127.0.0.1", port))
            sock.sendall(("GET %s HTTP/1.0\r\n\r\n" % path).encode())
            socks.append(sock)
        except OSError:
            pass
    say("OPEN", len(socks))
    sys.stdin.readline()
    for sock in socks:
        sock.close()
    say("DONE")


def http_get(port, path):
    import time
    began = time.monotonic()
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        sock.sendall(("GET %s HTTP/1.0\r\n\r\n" % path).encode())
        data = bytearray()
        while True:
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    except OSError:
        say("STATUS", "none")
        return
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    parts = head.split(b" ")
    code = parts[1].decode() if len(parts) > 1 else "none"
    say("STATUS", code, len(body), int((time.monotonic() - began) * 1000))


def tcp(port, count, wait=False):
    import select
    import time
    if wait:
        sys.stdin.readline()
    socks = []
    for i in range(count):
        try:
            socks.append(socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT))
        except OSError:
            pass
    say("OPEN", len(socks))
    began = time.monotonic()
    alive = {s.fileno(): (i, s) for i, s in enumerate(socks)}
    while alive:
        ready, _, _ = select.select(list(alive) + [0], [], [], TIMEOUT)
        if 0 in ready:
            break
        for fd in ready:
            i, s = alive[fd]
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                say("GONE", i, int((time.monotonic() - began) * 1000))
                del alive[fd]
                s.close()
    say("DONE")


def subscribers(port, connections, count, path):
    socks = []
    frame = masked_frame(1, json.dumps({"verb": "SUBSCRIBE", "path": path}).encode())
    for _ in range(connections):
        sock = handshake(port)
        if sock is None:
            continue
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.settimeout(TIMEOUT)
            batch = frame * 256
            for _ in range(count // 256):
                sock.sendall(batch)
            sock.sendall(frame * (count % 256))
            socks.append(sock)
        except OSError:
            pass
    say("SUBSCRIBED", len(socks))
    say("READY")
    sys.stdin.readline()
    for sock in socks:
        sock.close()


def trickle(port, path, piece, interval_ms):
    sock = handshake(port)
    if sock is None:
        say("REFUSED")
        return
    sock.sendall(masked_frame(1, json.dumps({"verb": "SUBSCRIBE", "path": path}).encode()))
    say("READY")
    sock.setblocking(False)
    read = 0
    while not select.select([sys.stdin], [], [], interval_ms / 1000)[0]:
        try:
            data = sock.recv(piece)
        except BlockingIOError:
            continue
        if not data:
            say("EOF", read)
            return
        read += len(data)
    sys.stdin.readline()
    say("READ", read)
    sys.stdin.readline()
    sock.close()


def churn(port, count):
    connected = 0
    for _ in range(count):
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
            connected += 1
            sock.close()
        except OSError:
            pass
    say("DONE", connected)


async def hello_churn(port, count, origin):
    import websockets
    answered = 0
    for _ in range(count):
        try:
            ws = await websockets.connect("ws://127.0.0.1:%d/" % port, subprotocols=["json"], max_size=None,
                                          open_timeout=TIMEOUT, close_timeout=TIMEOUT, ping_interval=None)
            await asyncio.wait_for(ws.recv(), TIMEOUT)
            await ws.send(json.dumps({"verb": "BROADCAST", "path": "/remote_router_hello", "origin": origin,
                                      "payload": {"uid": origin}}))
            if path_of(await asyncio.wait_for(ws.recv(), TIMEOUT)) == "/remote_router_hello":
                answered += 1
            ws.transport.abort()
        except Exception:
            pass
    say("DONE", answered)


def late_handshake(port, timeout):
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    say("CONNECTED")
    sys.stdin.readline()
    request = ("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: json\r\n\r\n" % port)
    ended = ["EOF"]

    def read_until(data, enough):
        """Reads until `enough(data)`, the peer closes or the socket fails."""
        try:
            while not enough(data):
                chunk = sock.recv(4096)
                if not chunk:
                    break
                data += chunk
        except socket.timeout:
            ended[0] = "TIMEOUT"
        except OSError:
            pass
        return data

    try:
        sock.sendall(request.encode())
    except OSError:
        pass
    data = read_until(b"", lambda d: b"\r\n\r\n" in d)
    if b"\r\n\r\n" not in data:
        say(ended[0])
        return
    head, _, data = data.partition(b"\r\n\r\n")
    say("STATUS", head.split(b" ")[1].decode())
    data = read_until(data, lambda d: len(d) >= 2)
    say("GREETED" if len(data) >= 2 else ended[0])
    sock.close()


def masked_frame(opcode, payload):
    mask = os.urandom(4)
    body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    head = bytes([0x80 | opcode])
    if len(payload) < 126:
        head += bytes([0x80 | len(payload)])
    else:
        head += bytes([0x80 | 126]) + struct.pack("!H", len(payload))
    return head + mask + body


def raw(port, mode, origin, protocols):
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    if mode == "early":
        sock.sendall(masked_frame(1, b'{"verb":"GET","path":"/routes"}'))
    else:
        request = ("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n" % port)
        if origin != "-":
            request += "Origin: %s\r\n" % origin
        if protocols != "-":
            request += "Sec-WebSocket-Protocol: %s\r\n" % protocols
        sock.sendall((request + "\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        if not chunk:
            break
        head += chunk
    lines = head.split(b"\r\n")
    status = lines[0].decode(errors="replace").split(" ", 2)
    if len(status) >= 2:
        say("STATUS", status[1], status[2] if len(status) > 2 else "")
    for line in lines[1:]:
        name, _, value = line.decode(errors="replace").partition(":")
        if name.lower() == "sec-websocket-protocol":
            say("PROTOCOL", value.strip())
    if mode == "handshake":
        sock.close()
        return
    if mode in ("silent", "slow_frame"):
        import time
        began = time.monotonic()
        if mode == "slow_frame":
            sock.sendall(frame_head(2, 1000) + os.urandom(4) + b"\x00" * 10)
        sock.settimeout(60)
        try:
            while sock.recv(4096):
                pass
        except OSError:
            pass
        say("EOF", int((time.monotonic() - began) * 1000))
        return
    if mode == "after_close":
        sock.sendall(masked_frame(8, struct.pack("!H", 1000)))
        try:
            sock.sendall(masked_frame(1, b'{"verb":"GET","path":"/routes"}') + b"\xff" * 64)
        except OSError:
            pass
    try:
        while sock.recv(4096):
            pass
    except OSError:
        pass
    say("EOF")


def main():
    # A test counts its deadlines from this line on: how long the
    # interpreter and its modules take to start on a loaded machine is not
    # the server's time.
    if os.environ.get("VYRO_TEST_CLIENT_STARTED"):
        if sys.argv[1] in ("session", "routes", "hello_churn"):
            import websockets  # noqa: F401 (loaded here, before the line)
        say(os.environ["VYRO_TEST_CLIENT_STARTED"])
    if sys.argv[1] == "session":
        asyncio.run(session(int(sys.argv[2]), json.loads(sys.argv[3])))
    elif sys.argv[1] == "hold":
        hold(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    elif sys.argv[1] == "split_hold":
        split_hold(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6] == "1")
    elif sys.argv[1] == "tcp":
        tcp(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:5] == ["wait"])
    elif sys.argv[1] == "pipeline":
        pipeline(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6],
                 float(sys.argv[7]))
    elif sys.argv[1] == "empties":
        empties(int(sys.argv[2]), int(sys.argv[3]))
    elif sys.argv[1] == "slow_frames":
        slow_frames(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    elif sys.argv[1] == "many":
        many(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1] == "routes":
        asyncio.run(routes(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])))
    elif sys.argv[1] == "http_loris":
        http_loris(int(sys.argv[2]), int(sys.argv[3]))
    elif sys.argv[1] == "http_stall":
        http_stall(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    elif sys.argv[1] == "subscribers":
        subscribers(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    elif sys.argv[1] == "late_handshake":
        late_handshake(int(sys.argv[2]), float(sys.argv[3]) if len(sys.argv) > 3 else TIMEOUT)
    elif sys.argv[1] == "trickle":
        trickle(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    elif sys.argv[1] == "churn":
        churn(int(sys.argv[2]), int(sys.argv[3]))
    elif sys.argv[1] == "hello_churn":
        asyncio.run(hello_churn(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]))
    elif sys.argv[1] == "continuations":
        continuations(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], int(sys.argv[6]),
                      float(sys.argv[7]))
    elif sys.argv[1] == "http_get":
        http_get(int(sys.argv[2]), sys.argv[3])
    else:
        raw(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5])


if __name__ == "__main__":
    main()
