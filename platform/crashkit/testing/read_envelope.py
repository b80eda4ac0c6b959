#!/usr/bin/python3
# Reads an envelope with the Python reporting SDK's own reader (Debian's
# python3-sentry-sdk) and writes what it understood as JSON:
# {"headers": {...}, "items": [{"headers": {...}, "event": {...} | null,
#   "text": payload bytes decoded as Latin-1}]}
# Usage: read_envelope.py <envelope file> <output file>
import json
import sys

from sentry_sdk.envelope import Envelope

with open(sys.argv[1], "rb") as f:
    envelope = Envelope.deserialize(f.read())

out = {"headers": envelope.headers, "items": []}
for item in envelope.items:
    out["items"].append({
        "headers": item.headers,
        "event": item.get_event(),
        "text": item.get_bytes().decode("latin-1"),
    })
with open(sys.argv[2], "w") as f:
    json.dump(out, f)
