#!/usr/bin/env python3
"""A helper tool's caller written apart from the C++ framework: frames requests with struct
and plistlib, writes them in awkward ways, and prints one line per case:
    <case> <exit status> <what came back>
where what came back is "none" (no bytes at all), or "xml err=<n> <key>=<value>" for a reply
("as-sent" for a value that matches what this script expects).
Usage: helper_framing_client.py TOOL UID"""
import os
import plistlib
import socket
import struct
import subprocess
import sys

tool, uid = sys.argv[1], sys.argv[2]
ERR = "com.apple.dts.MoreIsBetter.MoreSec.ErrorNumber"


def start():
    ours, theirs = socket.socketpair()
    p = subprocess.Popen(["/usr/bin/setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", tool],
                         stdin=theirs, stdout=theirs, close_fds=True)
    theirs.close()
    return p, ours


def read_all(sock):
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    return data


def describe(data, key, expected):
    if not data:
        return "none"
    (n,) = struct.unpack(">I", data[:4])
    body = data[4:]
    if n != len(body):
        return f"bad-length {n} {len(body)}"
    reply = plistlib.loads(body)  # fails on anything but a well-formed property list
    form = "xml" if body.startswith(b"<?xml") else "other"
    value = reply.get(key)
    if expected is not None:
        value = "as-sent" if value == expected else value
    extra = f" {key}={value}" if key in reply else ""
    return f"{form} err={reply.get(ERR)}{extra}"


def frame(body):
    return struct.pack(">I", len(body)) + body


def run(name, stream, key="", hold_open=False, expected=None):
    p, sock = start()
    try:
        sock.sendall(b"\0" * 32)
        if hold_open:
            sock.sendall(stream)  # and nothing more: the tool must not wait for the body
            status = p.wait(timeout=120)
            data = b""
        else:
            for i in range(len(stream)) if name == "one-byte-writes" else []:
                sock.send(stream[i:i + 1])
            if name != "one-byte-writes":
                sock.sendall(stream)
            sock.shutdown(socket.SHUT_WR)
            data = read_all(sock)
            status = p.wait(timeout=120)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        status = "hung"
        data = b""
    finally:
        sock.close()
    print(name, status, describe(data, key, expected))


echo = plistlib.dumps({"action": "echo", "text": "hello"})
run("one-byte-writes", frame(echo), "echo")
run("length-zero", frame(b""))
run("above-1MiB-held-open", struct.pack(">I", 0x100001), hold_open=True)
base = len(plistlib.dumps({"action": "count", "pad": ""}))
largest = plistlib.dumps({"action": "count", "pad": "a" * (0x100000 - base)})
assert len(largest) == 0x100000
run("exactly-1MiB", frame(largest), "bytes", expected=0x100000 - base)
run("truncated", struct.pack(">I", len(echo)) + echo[: len(echo) // 2])
run("binary", frame(plistlib.dumps({"action": "echo"}, fmt=plistlib.FMT_BINARY)))
run("array-root", frame(plistlib.dumps(["action", "echo"])))
run("not-a-plist", frame(b"hello, tool"))


def nested(levels):
    d = {}
    for _ in range(levels - 1):
        d = {"k": d}
    return d


# Containers, the root included: 64 are parsed on the tool's 512 KiB stack, 65 refused.
run("nested-64-deep", frame(plistlib.dumps({"action": "count", "deep": nested(63)})), "bytes")
run("nested-65-deep", frame(plistlib.dumps({"action": "count", "deep": nested(64)})), "bytes")
run("refused-by-procedure", frame(plistlib.dumps({"action": "nothing-known"})))
