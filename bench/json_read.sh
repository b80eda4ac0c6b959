#!/usr/bin/env bash
# A client's JSON text read into its message: the streaming reader beside
# protobuf's own JSON parser, both skipping unknown members, whole processes
# on the same file (see bench/benchlib.py for how pairs are run and
# checked). Each side reads the file, fills the message and writes its
# deterministic binary form, which is compared after every run with bytes
# this script encodes itself from what it generated. The texts, of about
# 30 MiB each (the API server's message limit is 32,000,000 bytes):
#   long string       settings.KeyValue, one string of text with escapes
#                     and UTF-8
#   empty entries     integrations.Integrations, [{},{},...] (each side
#                     holds about 3.8 GiB at 30 MiB)
#   small entries     integrations.Integrations, entries of six members
#   numbers           RegistrationTokens, uint32s of every length
#   strings           util.StringList, short strings
#   mixed JSON        google.protobuf.Struct: records of numbers, strings,
#                     booleans, nulls, arrays and objects
# Prints Markdown table rows; notes give the reference's peak memory.
#   json_read_bench ours TYPE IN OUT      vyro::util::protobuf::read_json
#   json_read_bench protobuf TYPE IN OUT  JsonStringToMessage
#   VYRO_BENCH_BIN    folder of the benchmark programs (bench/run sets it)
#   VYRO_BENCH_DIR    scratch folder (default: a new folder under /var/tmp)
#   VYRO_BENCH_QUICK=1  texts of about 4 MiB
set -euo pipefail
# --help: the usage above, and nothing else.
for arg; do case $arg in --) break ;; -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;; esac; done
cd "$(dirname "$0")/.."
bin=${VYRO_BENCH_BIN:-$PWD/build-bench/bench}
[ -x "$bin/json_read_bench" ] || { echo "json_read.sh: $bin/json_read_bench not built (run bench/run)" >&2; exit 1; }
work=$(mktemp -d "${VYRO_BENCH_DIR:-/var/tmp}/vyro_json_read_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
size_mib=30
[ "${VYRO_BENCH_QUICK:-}" = 1 ] && size_mib=4

# The texts and their expected binary forms, made once in a process of their
# own (the harness below stays small). Each text is a little under the size.
python3 - "$work" "$size_mib" <<'PYTHON'
import json, os, random, struct, sys

work, size = sys.argv[1], int(sys.argv[2]) << 20
rng = random.Random(20260101)


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def field(number, wire_type):
    return varint(number << 3 | wire_type)


def length_delimited(number, payload):
    return field(number, 2) + varint(len(payload)) + payload


def string(number, text):
    return length_delimited(number, text.encode())


def save(name, text, binary):
    with open(os.path.join(work, name + ".json"), "w", encoding="utf-8") as f:
        f.write(text)
    with open(os.path.join(work, name + ".expected"), "wb") as f:
        f.write(binary)


def listed(head, items, tail):
    """head + items joined by commas + tail, as many items (made by
    items(i) as (JSON, binary)) as fit in `size` bytes of UTF-8."""
    texts, binaries, used, i = [], [], len(head) + len(tail), 0
    while True:
        text, binary = items(i)
        if used + len(text.encode()) + 1 > size:
            break
        texts.append(text)
        binaries.append(binary)
        used += len(text.encode()) + 1
        i += 1
    return head + ",".join(texts) + tail, b"".join(binaries)


def guid():
    return "%08x-%04x-%04x-%04x-%012x" % (rng.getrandbits(32), rng.getrandbits(16), rng.getrandbits(16),
                                          rng.getrandbits(16), rng.getrandbits(48))


# One long string: words, punctuation, escapes (\n \t \" \\ \u00e9 and a
# surrogate pair) and UTF-8 as is, in a block of 64 KiB repeated.
words = ["profile", "lighting", "zone", "brightness", "é", "Größe", "漢字", "😀", "color", "\n", "\t", "\"",
         "\\", "\u00e9", "\U0001F600", "keyboard", "macro", "42", "0.5", "{", "}", "[", "]", ":", ","]
pieces, decoded, length = [], [], 0
while length < (64 << 10):
    word = rng.choice(words) + rng.choice(" ,.")
    if rng.random() < 0.1:
        piece = json.dumps(word, ensure_ascii=True)[1:-1]  # \uXXXX escapes
    else:
        piece = json.dumps(word, ensure_ascii=False)[1:-1]
    pieces.append(piece)
    decoded.append(word)
    length += len(piece.encode())
block, block_value = "".join(pieces), "".join(decoded).encode()
head, tail = '{"key":"profiles/backup","stringValue":"', '"}'
count = (size - len(head) - len(tail)) // len(block.encode())
save("long_string", head + block * count + tail,
     string(1, "profiles/backup") + length_delimited(7, block_value * count))

# Many sub-messages: empty ones, and small ones as a client lists them.
save("empty_entries", *listed('{"integrations":[', lambda i: ("{}", b"\x0a\x00"), "]}"))


def small_entry(i):
    g = guid()
    text = ('{"guid":"%s","name":"Integration %d","author":"Vyro","enabled":%s,"launchType":"ON_STARTUP",'
            '"ledSdk":{"enabled":true}}' % (g, i, "true" if i % 2 else "false"))
    entry = (string(4, "Integration %d" % i) + string(5, "Vyro") + string(11, g) +
             (field(12, 0) + b"\x01" if i % 2 else b"") + field(15, 0) + b"\x02" +
             length_delimited(20, field(1, 0) + b"\x01"))
    return text, length_delimited(1, entry)


save("small_entries", *listed('{"integrations":[', small_entry, "]}"))


# Numbers in a repeated field (packed), of every length from 1 to 10 digits.
def number(i):
    n = rng.getrandbits(rng.choice((4, 8, 16, 24, 32)))
    return str(n), varint(n)


text, packed = listed('{"tokens":[', number, "]}")
save("numbers", text, length_delimited(1, packed))


# Short strings in a repeated field.
def short_string(i):
    s = rng.choice(("/Applications/", "com.vyro.", "", "profile-")) + guid()[: rng.randrange(1, 36)]
    return json.dumps(s), string(1, s)


save("strings", *listed('{"values":[', short_string, "]}"))


# google.protobuf.Struct of records such as a client keeps: Value is
# null_value 1, number_value 2, string_value 3, bool_value 4, struct_value 5,
# list_value 6; a map entry is key 1, value 2, always both; entries sorted by
# key in the deterministic form.
def value(v):
    if v is None:
        return field(1, 0) + b"\x00"
    if isinstance(v, bool):
        return field(4, 0) + (b"\x01" if v else b"\x00")
    if isinstance(v, (int, float)):
        return field(2, 1) + struct.pack("<d", float(v))
    if isinstance(v, str):
        return string(3, v)
    if isinstance(v, list):
        return length_delimited(6, b"".join(length_delimited(1, value(x)) for x in v))
    return length_delimited(5, struct_fields(v))


def struct_fields(d):
    return b"".join(length_delimited(1, string(1, k) + length_delimited(2, value(d[k])))
                    for k in sorted(d, key=lambda k: k.encode()))


def record(i):
    return {
        "id": i,
        "name": "device %d" % rng.randrange(1000),
        "brightness": round(rng.random(), 3),
        "offset": rng.randrange(-10**6, 10**6),
        "enabled": rng.random() < 0.5,
        "parent": None,
        "tags": [rng.choice(("rgb", "lcd", "fan", "pump")) for _ in range(rng.randrange(4))],
        "zones": [{"index": z, "color": "#%06x" % rng.getrandbits(24), "speed": rng.random() * 100}
                  for z in range(rng.randrange(3))],
        "limits": {"min": 0, "max": rng.randrange(100, 5000), "scale": 1.5e-3},
    }


records, used, i = {}, 2, 0
while True:
    key = "item%07d" % i
    item = record(i)
    text = json.dumps(key) + ":" + json.dumps(item, separators=(",", ":")) + ","
    if used + len(text) > size:
        break
    records[key] = item
    used += len(text)
    i += 1
save("mixed_json", json.dumps(records, separators=(",", ":")), struct_fields(records))
PYTHON

PYTHONPATH="$PWD/bench" python3 - "$bin" "$work" <<'PYTHON'
import os, sys
from benchlib import MiB, compare, peak_rss_kib, same_file, side

bin, work = sys.argv[1], sys.argv[2]
program = os.path.join(bin, "json_read_bench")
cases = (
    ("long_string", "vyro.protocol.settings.KeyValue", "one long string (settings.KeyValue)"),
    ("empty_entries", "vyro.protocol.integrations.Integrations", "many {} (Integrations)"),
    ("small_entries", "vyro.protocol.integrations.Integrations", "small entries (Integrations)"),
    ("numbers", "vyro.protocol.RegistrationTokens", "numbers (repeated uint32)"),
    ("strings", "vyro.protocol.util.StringList", "short strings (repeated string)"),
    ("mixed_json", "google.protobuf.Struct", "mixed JSON (google.protobuf.Struct)"),
)
for name, message_type, step in cases:
    text = os.path.join(work, name + ".json")
    check = same_file(os.path.join(work, name + ".expected"))
    out = os.path.join(work, "out.bin")
    ours = side("json_read_bench ours", [program, "ours", message_type, text, out], output=out, check=check)
    ref = side("JsonStringToMessage", [program, "protobuf", message_type, text, out], output=out, check=check)
    compare("JSON read, " + step, "%.1f MiB" % (os.path.getsize(text) / MiB), ours, ref)
    print("%s: reference peak RSS %.1f MiB" % (step, peak_rss_kib(ref) / 1024.0), flush=True)
    os.remove(text)
PYTHON
