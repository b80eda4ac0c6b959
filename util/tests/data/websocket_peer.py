#!/usr/bin/python3
# A websocket server for the websocket client's tests, written with Debian's
# python3-websockets so that the client meets an implementation other than
# its own library.
#
#   websocket_peer.py <log file> <port file>
#
# Listens on 127.0.0.1:P where P-1 and P-2 were free when it started (so a
# client given the range P-2..P meets two refusals first), writes P to the
# port file, and appends one line per event to the log file:
#   OPEN <subprotocol or -> <ms>     a connection opened
#   BINARY <hex> / TEXT <text>      a frame arrived (it is echoed back)
#   CLOSED <ms>                     a connection ended
# A frame "close" (text or binary) makes the server close that connection.
import asyncio
import os
import socket
import sys
import time

import websockets


def now_ms():
    return int(time.monotonic() * 1000)


def log(path, line):
    with open(path, "a") as f:
        f.write(line + "\n")


def free(port):
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        probe.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        probe.close()


def listening_socket():
    while True:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
        if port > 1026 and free(port - 1) and free(port - 2):
            return sock, port
        sock.close()


async def main(log_path, port_path):
    sock, port = listening_socket()

    async def handler(ws, path=None):
        log(log_path, "OPEN %s %d" % (ws.subprotocol or "-", now_ms()))
        await ws.send(b"hello")
        try:
            async for frame in ws:
                if isinstance(frame, bytes):
                    log(log_path, "BINARY " + frame.hex())
                else:
                    log(log_path, "TEXT " + frame)
                if frame in (b"close", "close"):
                    await ws.close()
                    break
                await ws.send(frame)
        except websockets.ConnectionClosed:
            pass
        log(log_path, "CLOSED %d" % now_ms())

    async with websockets.serve(handler, sock=sock, subprotocols=["protobuf", "json"]):
        tmp = port_path + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(port))
        os.rename(tmp, port_path)
        await asyncio.Future()


asyncio.run(main(sys.argv[1], sys.argv[2]))
