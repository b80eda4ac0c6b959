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
      frame, then a text frame and garbage).

Script: {"protocols": [...], "origin": null|str, "max_queue": n, "steps": [...]}
Steps: {"send": obj|str}, {"send_hex": hex}, {"send_big": n, "fill": char}, {"recv": n},
{"recv_path": path}, {"answer": {"path": p, "result": {...}|null,
"payload": {...}|null, "drop": bool, "hold": bool}}, {"event": name}, {"wait_stdin": true},
{"close": true}, {"drop": true}, {"expect_close": true}.
"""
import asyncio
import json
import os
import socket
import struct
import sys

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
    import websockets
    from websockets.exceptions import ConnectionClosed, InvalidStatusCode

    headers = {}
    kwargs = {}
    if script.get("origin") is not None:
        kwargs["origin"] = script["origin"]
    if "max_queue" in script:
        kwargs["max_queue"] = script["max_queue"]
        kwargs["read_limit"] = 1024
    try:
        ws = await websockets.connect("ws://127.0.0.1:%d/" % port,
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
            elif "send_big" in step:
                await ws.send(step.get("fill", "x") * step["send_big"])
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
            elif "event" in step:
                say("EVENT", step["event"])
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
    if sys.argv[1] == "session":
        asyncio.run(session(int(sys.argv[2]), json.loads(sys.argv[3])))
    else:
        raw(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5])


if __name__ == "__main__":
    main()
