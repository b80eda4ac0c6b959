#!/usr/bin/env python3
"""Writes the capsule fixtures of the capsule tests into this folder.

Run from anywhere: python3 make_capsules.py
"""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def capsule(entries, header=None, magic=0x20170110, cut=0):
    """entries: (name, mode, content bytes or None, link text or None)."""
    if header is None:
        files = []
        for name, mode, _content, link in entries:
            item = {"name": name, "mode": mode}
            if link is not None:
                item["link"] = link
            files.append(item)
        header = json.dumps({"files": files, "version": 1}).encode()
    out = struct.pack("<II", magic, len(header)) + header
    for _name, _mode, content, link in entries:
        if link is not None:
            out += struct.pack("<I", 0)
        else:
            out += struct.pack("<I", len(content)) + content
    return out[: len(out) - cut] if cut else out


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


manifest = json.dumps({"installer": {"command": "{depot}/bin/tool"}}, indent=2).encode()
write("basic.capsule", capsule([
    ("manifest.json", 0o644, manifest, None),
    ("bin/tool", 0o755, b"#!/bin/sh\necho tool\n", None),
    ("lib/libfoo.dylib", 0o644, bytes(range(256)) * 4, None),
    ("lib/current", 0o755, None, "libfoo.dylib"),
    ("share/doc/readme.txt", 0o600, b"read me\n", None),
    ("empty", 0o644, b"", None),
    ("lib/up", 0o644, None, "../share/doc/readme.txt"),
]))
write("dotdot.capsule", capsule([("ok.txt", 0o644, b"fine\n", None), ("../escaped.txt", 0o644, b"evil\n", None)]))
write("absolute.capsule", capsule([("/tmp/vyro_capsule_absolute.txt", 0o644, b"evil\n", None)]))
write("link_out.capsule", capsule([
    ("link", 0o777, None, "../../../.."),
    ("link/escaped.txt", 0o644, b"evil\n", None),
]))
write("link_absolute.capsule", capsule([("link", 0o777, None, "/tmp")]))
write("through_link.capsule", capsule([
    ("real/file.txt", 0o644, b"fine\n", None),
    ("alias", 0o777, None, "real"),
    ("alias/file2.txt", 0o644, b"through a link\n", None),
]))
write("setuid.capsule", capsule([("tool", 0o4777, b"#!/bin/sh\n", None), ("shared", 0o2775, b"x", None)]))
write("bad_magic.capsule", capsule([("a", 0o644, b"a", None)], magic=0x20170111))
write("short_content.capsule", capsule([("a", 0o644, b"0123456789", None)], cut=3))
write("no_files.capsule", capsule([], header=b'{"version": 1}'))
write("empty_list.capsule", capsule([]))
