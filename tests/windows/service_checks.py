#!/usr/bin/python3
"""Checks of the Windows service test (service_test.sh), one per command.
Each prints what it found wrong and exits 1, or exits 0 quietly.

  root-reg CA.pem OUT.reg     a registry file that puts CA.pem into the
                              machine's ROOT certificate store (prints the
                              store key's name)
  installed SERVICE.reg EVENTLOG.reg IMAGE-PATH ENVIRONMENT
                              the registry state of `install`, from
                              `regedit /E` exports (UTF-16)
  reports SINK.out APP.log [FIRST-LINE]
                              monitor-sink's JSON lines hold every kind of
                              report of a Windows host, but for the basic
                              report when the log (from FIRST-LINE on) shows
                              that wine cannot read the load averages
  mail RECORD FROM TO PASSWORD
                              the SMTP server's record holds the alarm mail
  log APP.log OFFSET SECRET   every line of the log has the agent's layout,
                              with OFFSET, and SECRET appears nowhere
"""

import base64
import email
import email.policy
import hashlib
import json
import re
import struct
import sys


def fail(text):
    print(text)
    sys.exit(1)


def der_of(pem_file):
    text = open(pem_file, encoding="ascii").read()
    body = text.split("-----BEGIN CERTIFICATE-----")[1].split("-----END")[0]
    return base64.b64decode("".join(body.split()))


def root_reg(ca_pem, out):
    der = der_of(ca_pem)
    # A serialized property list with property 32, the DER certificate.
    blob = struct.pack("<III", 32, 1, len(der)) + der
    name = hashlib.sha1(der).hexdigest().upper()
    key = ("HKEY_LOCAL_MACHINE\\Software\\Microsoft\\SystemCertificates\\"
           "ROOT\\Certificates\\" + name)
    with open(out, "w", encoding="ascii", newline="\r\n") as f:
        f.write("REGEDIT4\n\n[%s]\n\"Blob\"=hex:%s\n" %
                (key, ",".join("%02x" % b for b in blob)))
    print(key)


def read_export(path):
    """The values of a `regedit /E` export: name -> (type, value)."""
    text = open(path, "rb").read().decode("utf-16")
    text = re.sub(r"\\\r?\n\s*", "", text)  # continued lines
    values = {}
    for line in text.splitlines():
        m = re.match(r'^"((?:[^"\\]|\\.)*)"=(.*)$', line)
        if not m:
            continue
        name, data = m.group(1), m.group(2)
        if data.startswith('"'):
            raw = data[1:-1]
            values[name] = ("sz", re.sub(r"\\(.)", r"\1", raw))
        elif data.startswith("dword:"):
            values[name] = ("dword", int(data[6:], 16))
        else:
            m = re.match(r"^hex(?:\((\w+)\))?:(.*)$", data)
            kind = {"2": "expand_sz", "7": "multi_sz"}.get(m.group(1), "binary")
            raw = bytes(int(x, 16) for x in m.group(2).split(",") if x)
            if kind == "binary":
                values[name] = (kind, raw)
            else:
                texts = raw.decode("utf-16-le").split("\0")
                if kind == "expand_sz":
                    values[name] = (kind, texts[0])
                else:
                    values[name] = (kind, [t for t in texts if t])
    return values


def installed(service_reg, eventlog_reg, image_path, environment):
    service = read_export(service_reg)
    source = read_export(eventlog_reg)
    want = [
        (service, "ImagePath", image_path, "the quoted executable path"),
        (service, "Type", 0x10, "own process"),
        (service, "Start", 2, "automatic start"),
        (service, "ErrorControl", 0, "errors ignored"),
        (service, "ObjectName", "LocalSystem", "the local system account"),
        (service, "DisplayName", "监控客户端", "the display name"),
        (service, "Description", "这是一个监控客户端工具。", "the description"),
        (service, "Environment", [environment], "the environment list"),
        (source, "EventMessageFile", "%SystemRoot%\\System32\\EventCreate.exe",
         "the event source's message file"),
        (source, "TypesSupported", 7, "error, warning and information events"),
    ]
    wrong = []
    for values, name, value, what in want:
        got = values.get(name, (None, None))[1]
        if got != value:
            wrong.append("%s (%s): %r, not %r" % (name, what, got, value))
    if wrong:
        fail("registry after install:\n  " + "\n  ".join(wrong))


def reports(sink_out, app_log, first_line="1"):
    seen = {}
    for line in open(sink_out, encoding="utf-8"):
        line = line.strip()
        if line:
            entry = json.loads(line)
            seen.setdefault(entry["method"], []).append(entry["report"])
    # The log of the service's latest start only.
    try:
        log_lines = open(app_log, encoding="utf-8").read().splitlines()
    except FileNotFoundError:
        fail("the service has written no log (%s)" % app_log)
    log_lines = log_lines[int(first_line) - 1:]
    missing = []

    def need(method, test, what):
        if not any(test(r) for r in seen.get(method, [])):
            missing.append("%s with %s" % (method, what))

    rfc3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$")
    timed = lambda r: bool(rfc3339.match(r.get("time", "")))
    need("AddSystemInfoMonitor", lambda r: r["os"] == "windows" and timed(r),
         'os "windows"')
    # Wine has no PDH counter for the processor queue length: the basic
    # report still comes every firing, with loads of 0.
    need("AddBasisCurrentMonitor", timed, "a time")
    need("AddMemoryCurrentMonitor", timed, "a time")
    need("AddNetworkCurrentMonitor", lambda r: timed(r) and r["networkList"],
         "interfaces")
    need("AddDiskCurrentMonitor",
         lambda r: timed(r) and "C:" in [d["mountpoint"] for d in r["diskList"]],
         'drive "C:"')
    # "{time} {name} 的证书 {expireTime} 到期：{alarmInfo}", local times.
    notice = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d 即将过期的证书 的证书 "
                        r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) "
                        r"到期：证书即将过期<br>$")
    need("AddAlarmInfoMonitor",
         lambda r: r["type"] == "certExpire" and r["status"] == 1
         and notice.match(r["alarmInfo"]), "a certificate about to expire")
    if missing:
        fail("not received: " + "; ".join(missing))


def mail(record, sender, recipient, password):
    auth_ok = False
    messages = []
    for line in open(record, encoding="ascii"):
        kind, _conn, *fields = line.rstrip("\n").split("\t")
        fields = [base64.b64decode(f) for f in fields]
        if kind == "auth":
            auth_ok = auth_ok or (fields[0].decode() == sender
                                  and fields[1] == b"1")
        elif kind == "mail":
            messages.append(fields)
    if not messages:
        fail("no mail received")
    if not auth_ok:
        fail("no accepted AUTH PLAIN as " + sender)
    mail_from, _params, rcpts, content, authed = messages[0]
    message = email.message_from_bytes(content, policy=email.policy.default)
    body = message.get_body(("html", "plain"))
    text = body.get_content() if body else ""
    wrong = []
    if mail_from.decode() != sender:
        wrong.append("sender %r" % mail_from)
    if rcpts.decode().split("\n") != [recipient]:
        wrong.append("recipients %r" % rcpts)
    if authed != b"1":
        wrong.append("sent without authentication")
    if str(message["Subject"]) != "服务告警":
        wrong.append("subject %r" % str(message["Subject"]))
    if "故障的服务 无法访问：http://127.0.0.1:" not in text:
        wrong.append("body %r" % text)
    if password.encode() in content:
        wrong.append("the password in the message")
    if wrong:
        fail("the alarm mail: " + "; ".join(wrong))


def log(app_log, offset, secret):
    layout = re.compile(
        r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\t"
        r"(INFO|WARN|ERROR)\t[^\t/]+/[^\t/]+\.cpp:\d+\t[^\t]*$")
    data = open(app_log, "rb").read()
    if b"\r" in data:
        fail("a carriage return in the log")
    if secret.encode() in data:
        fail("the SMTP password in the log")
    lines = data.decode("utf-8").split("\n")
    if lines[-1] != "":
        fail("the log does not end with a line feed")
    entries = 0
    for line in lines[:-1]:
        # A message may hold line feeds; a line that starts like an entry
        # must be one.
        if not re.match(r"^\d{4}-\d\d-\d\dT", line):
            continue
        entries += 1
        m = layout.match(line)
        if not m:
            fail("not the log layout: %r" % line)
        if m.group(1) != offset:
            fail("offset %s, not Windows' %s: %r" % (m.group(1), offset, line))
    if entries == 0:
        fail("no log entries")


def main():
    command, args = sys.argv[1], sys.argv[2:]
    {"root-reg": root_reg, "installed": installed, "reports": reports,
     "mail": mail, "log": log}[command](*args)


if __name__ == "__main__":
    main()
