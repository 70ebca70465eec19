#!/usr/bin/env python3
"""Writes the fuzz seed corpora from the unit test tables and the examples.

Run from the repository root; rerun after the tables change. Each seed is a
file named after a hash of its bytes under fuzz/corpus/<target>/.
"""
import hashlib, pathlib, re, struct

root = pathlib.Path(__file__).resolve().parents[2]
out = root / "fuzz" / "corpus"


def literals(path):
    """C++ string literals of a test file, raw strings included."""
    text = (root / path).read_text(encoding="utf-8")
    found = [m.group(1) for m in re.finditer(r'R"\((.*?)\)"', text, re.S)]
    for m in re.finditer(r'"((?:[^"\\\n]|\\.)*)"', text):
        found.append(bytes(m.group(1), "utf-8").decode("unicode_escape")
                     .encode("latin-1", "ignore").decode("utf-8", "ignore"))
    return found


def write(target, data):
    d = out / target
    d.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    (d / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)


for s in literals("tests/unit/core/config_decode_test.cpp") + \
        literals("tests/unit/core/config_test.cpp"):
    if "\n" in s or ":" in s:
        write("config", s)
for p in ("examples/config.yaml", "packaging/config.yaml"):
    write("config", (root / p).read_bytes())

for s in literals("tests/unit/core/cron_test.cpp"):
    if 0 < len(s) < 80:
        write("cron", struct.pack("<I", 0) + s.encode("utf-8"))

# The first byte picks the parser (see proc_fuzz.cpp).
parsers = {"cpu ": 0, "sockets:": 1, "TCP6:": 1, "MemTotal": 3, "processor": 6,
           " - ": 7, "NAME=": 5, "ID=": 5, "Inter-": 10}
for s in literals("tests/unit/platform/host_parse_test.cpp"):
    for key, pick in parsers.items():
        if key in s:
            write("proc", bytes([pick]) + s.encode("utf-8"))
            if pick == 3:
                write("proc", bytes([4]) + s.encode("utf-8"))
            if pick == 7:
                write("proc", bytes([8]) + s.encode("utf-8"))
                write("proc", bytes([0x88]) + s.encode("utf-8"))
write("proc", bytes([2]) + b"0.52 0.58 0.59 1/467 12345\n")
write("proc", bytes([9]) + b"   8       0 sda 1 2 3 4 5 6 7 8 0 9 10\n")

for s in literals("tests/unit/notify/compose_test.cpp"):
    if "{" in s:
        write("compose", s + "\0官网\0https://example.com/\0证书即将过期")
