#!/usr/bin/python3
"""A remote router for the local API server's tests that reads nothing until told.

Usage:
  link_client.py <port> <origin> <route-path> <payload-type> <rcvbuf> <rate>
      Connects to ws://127.0.0.1:<port>/ ("json", the socket's receive buffer
      set to <rcvbuf> bytes before it connects), says hello as <origin>,
      announces GET <route-path> with <payload-type> ("-": none) and waits for
      the answer to a GET "/remote_router_connections", then prints READY and
      reads nothing more (its socket fills) until a line arrives on its
      standard input. Then it reads every frame and answers each GET and SET
      with SUCCESS, at most <rate> a second, until a second line arrives
      (SERVED <count>) or the server closes the connection
      (CLOSED <code> <reason>, then SERVED <count>).

The websocket framing is written by hand, so that nothing reads the socket
behind the script's back (python3-websockets reads ahead into its own queue).
"""
import json
import os
import select
import socket
import struct
import sys
import time

TIMEOUT = 60


def say(*words):
    sys.stdout.write(" ".join(str(w) for w in words) + "\n")
    sys.stdout.flush()


def masked_frame(opcode, payload):
    mask = os.urandom(4)
    length = len(payload)
    head = bytes([0x80 | opcode])
    if length < 126:
        head += bytes([0x80 | length])
    elif length < 65536:
        head += bytes([0x80 | 126]) + struct.pack("!H", length)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", length)
    body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + mask + body


class connection:
    def __init__(self, port, rcvbuf):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(TIMEOUT)
        self.sock.connect(("127.0.0.1", port))
        self.buffer = b""
        request = ("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: json\r\n\r\n" % port)
        self.sock.sendall(request.encode())
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101"):
            raise OSError("refused: " + head.split(b"\r\n")[0].decode(errors="replace"))

    def _fill(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise EOFError()
        self.buffer += chunk

    def _take(self, count):
        while len(self.buffer) < count:
            self._fill()
        taken, self.buffer = self.buffer[:count], self.buffer[count:]
        return taken

    def read(self):
        """The next whole message: (opcode, payload). Pings are answered."""
        while True:
            first, second = self._take(2)
            opcode = first & 0x0F
            length = second & 0x7F
            if length == 126:
                length = struct.unpack("!H", self._take(2))[0]
            elif length == 127:
                length = struct.unpack("!Q", self._take(8))[0]
            payload = self._take(length)
            if opcode == 9:
                self.sock.sendall(masked_frame(10, payload))
                continue
            if opcode == 10:
                continue
            return opcode, payload

    def send(self, message):
        self.sock.sendall(masked_frame(1, json.dumps(message).encode()))

    def read_until_path(self, path):
        while True:
            opcode, payload = self.read()
            if opcode == 8:
                raise EOFError()
            if opcode == 1 and json.loads(payload).get("path") == path:
                return


def stdin_ready():
    return bool(select.select([sys.stdin], [], [], 0)[0])


def serve(link, origin, rate):
    served = 0
    next_slot = time.monotonic()
    try:
        while True:
            if not link.buffer:
                ready = select.select([link.sock, sys.stdin], [], [], TIMEOUT)[0]
                if sys.stdin in ready:
                    break
                if not ready:
                    continue
            opcode, payload = link.read()
            if opcode == 8:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 0
                say("CLOSED", code, payload[2:].decode(errors="replace"))
                break
            if opcode != 1:
                continue
            asked = json.loads(payload)
            if asked.get("verb") not in ("GET", "SET") or "result" in asked:
                continue
            link.send({"msgId": asked.get("msgId", ""), "verb": asked["verb"], "path": asked.get("path"),
                       "origin": origin, "result": {"code": "SUCCESS"}})
            served += 1
            now = time.monotonic()
            next_slot = max(next_slot, now - 0.1) + 1.0 / rate
            if next_slot - now > 0.005:
                time.sleep(next_slot - now)
    except (EOFError, OSError):
        say("CLOSED", "dropped")
    say("SERVED", served)


def main():
    port, origin, path, payload_type = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    rcvbuf, rate = int(sys.argv[5]), float(sys.argv[6])
    link = connection(port, rcvbuf)
    link.read_until_path("/")
    link.send({"msgId": "hello", "verb": "BROADCAST", "path": "/remote_router_hello", "origin": origin,
               "payload": {"uid": origin}})
    link.read_until_path("/remote_router_hello")
    route = {"verb": "GET", "path": path}
    if payload_type != "-":
        route["payload"] = payload_type
    link.send({"verb": "BROADCAST", "path": "/register_remote_route", "origin": origin,
               "payload": {"route": [route]}})
    link.send({"msgId": "sync", "verb": "GET", "path": "/remote_router_connections"})
    link.read_until_path("/remote_router_connections")
    say("READY")
    sys.stdin.readline()
    serve(link, origin, rate)
    link.sock.close()


if __name__ == "__main__":
    main()
