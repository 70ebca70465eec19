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


for s in literals("tests/unit/config/config_decode_test.cpp") + \
        literals("tests/unit/config/config_test.cpp"):
    if "\n" in s or ":" in s:
        write("config", s)
for p in ("examples/config.yaml", "packaging/config.yaml"):
    write("config", (root / p).read_bytes())

for s in literals("tests/unit/schedule/cron_test.cpp"):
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

# Mail server streams: the first byte is the piece size (see smtp_fuzz.cpp).
for s in literals("tests/unit/smtp/smtp_text_test.cpp") + \
        literals("tests/integration/notify/smtp_faults_test.cpp"):
    if re.match(r"[1-5]\d\d[ -]", s) and len(s) < 2000:
        write("smtp", bytes([len(s) % 64]) + (s + "\r\n").encode("utf-8"))
write("smtp", b"\x00220 mx.example.com ESMTP\r\n250-mx.example.com\r\n"
      b"250-AUTH PLAIN LOGIN\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n"
      b"235 2.7.0 ok\r\n250 ok\r\n250 ok\r\n354 go on\r\n250 queued\r\n"
      b"221 bye\r\n")


def openssl(*args, data=None):
    import subprocess
    return subprocess.run(("openssl",) + args, input=data, check=True,
                          capture_output=True).stdout


def self_signed(key_args, days, ca=False):
    """A certificate and its key, as PEM; PKCS#1 for RSA keys."""
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        key, cert = f"{d}/key.pem", f"{d}/cert.pem"
        openssl("genpkey", *key_args, "-out", key)
        ext = "basicConstraints=critical,CA:TRUE" if ca else \
            "basicConstraints=CA:FALSE"
        openssl("req", "-x509", "-new", "-key", key, "-out", cert, "-days",
                str(days), "-subj", "/CN=agent.example", "-addext", ext,
                "-addext", "subjectAltName=DNS:agent.example")
        key_pem = open(key, "rb").read()
        if b"RSA" not in key_args[1].encode():
            return open(cert, "rb").read(), key_pem
        return open(cert, "rb").read(), openssl(
            "rsa", "-traditional", "-in", key)


# TLS material and presented chains (see pem_fuzz.cpp and chain_fuzz.cpp).
ec = self_signed(("-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"),
                 3650)
rsa = self_signed(("-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"), 1)
ca = self_signed(("-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"),
                 30, ca=True)
for cert, key in (ec, rsa):
    write("pem", cert + b"\0" + key)
    write("pem", cert + ca[0] + b"\0" + key)
write("pem", ec[0] + b"\0" + rsa[1])
write("pem", ca[0] + ec[0])
for cert, _ in (ec, rsa, ca):
    write("chain", b"\0" + cert)
    write("chain", b"\1" + openssl("x509", "-outform", "DER", data=cert))
write("chain", b"\0" + ec[0] + b"\0" + rsa[0] + b"\0" + ca[0])


def varint(n):
    out = b""
    while True:
        out += bytes([(n & 0x7F) | (0x80 if n > 0x7F else 0)])
        n >>= 7
        if not n:
            return out


def field(number, value):
    """One protobuf field: bytes and str length-delimited, float a double,
    int a varint."""
    if isinstance(value, float):
        return varint(number << 3 | 1) + struct.pack("<d", value)
    if isinstance(value, int):
        return varint(number << 3) + varint(value)
    if isinstance(value, str):
        value = value.encode("utf-8")
    return varint(number << 3 | 2) + varint(len(value)) + value


def report(kind, *fields):
    body = b"".join(field(n, v) for n, v in fields)
    return bytes([kind, len(body)]) + body


# Reports as the sink receives them: kind, length, body (see sink_fuzz.cpp).
t = (7, "2026-12-18 09:00:00")
item = field(1, "B1") + field(2, "官网") + field(3, "https://example.com/")
write("sink", report(0, (1, "web-01"), (2, "debian"), (6, "web-01"), (8, 4),
                     (9, 8), (10, "2026-12-18 09:00:00")))
write("sink", report(1, (1, "web-01"), (2, 1), (3, "down"), (4, "http"),
                     (5, item)) +
      report(1, (1, "web-01"), (2, 2), (3, "up"), (4, "http"), (5, item)))
write("sink", report(2, (1, "web-01"), (2, 12.5), (3, 40), (4, 0.5), (5, 0.25),
                     (6, 0.125), t) +
      report(3, (1, "web-01"), (2, 8 << 30), (3, 1 << 30), (4, 7 << 30),
             (8, "2026-12-18 09:00:00")))
write("sink", report(4, (1, "db-02"), (2, field(1, "/") + field(2, 1 << 40) +
                                         field(3, 1 << 39) + field(4, 2.0) +
                                         field(8, 15)), (3, "x")) +
      report(5, (1, "db-02"), (2, field(1, "eth0") + field(2, 1000.0) +
                                  field(5, 3.0)), (3, "x")))

# UTF-8 texts (see win_text_fuzz.cpp): the first byte is the piece size.
for s in literals("tests/unit/platform/win32_text_test.cpp"):
    if s:
        write("win_text", bytes([len(s) % 8]) + s.encode("utf-8"))
write("win_text", b"\x02a\xe4\xb8\xad\xf0\x9f\x98\x80\xc3(\xed\xa0\x80\xff")


def zone(bias, standard_bias, daylight_bias, standard_date, daylight_date):
    fields = [bias, standard_bias, daylight_bias]
    for date in (standard_date, daylight_date):
        fields += (list(date) + [0] * 8)[:8]
    return struct.pack("<19h", *fields)


# Windows zone rules (see zone_fuzz.cpp), as the zone rule tests give them.
no_date = ()
for rule in ((-480, 0, -60, no_date, no_date),
             (300, 0, -60, (0, 11, 0, 1, 2), (0, 3, 0, 2, 2)),
             (-600, 0, -60, (0, 4, 0, 1, 3), (0, 10, 0, 1, 2)),
             (-60, 0, -60, (0, 10, 0, 5, 3), (0, 3, 0, 5, 2)),
             (210, 0, -60, (0, 11, 0, 1, 2), (0, 3, 0, 2, 2)),
             (-210, 0, -60, (2022, 9, 3, 21, 23, 59, 59, 999),
              (2022, 3, 1, 22, 0)),
             (-60, 0, -60, (2024, 10, 0, 27, 3), (2024, 2, 4, 29, 2)),
             (-60, 0, -60, (0, 10, 0, 5, 4), (0, 10, 0, 5, 2, 5)),
             (-60, 0, -60, (0, 10, 0, 5, 4, 1), (0, 10, 0, 5, 2)),
             (-60, 0, -60, (2024, 3, 0, 1, 1), (2024, 2, 0, 29, 23, 30))):
    write("zone", zone(*rule))
