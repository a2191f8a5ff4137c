#!/usr/bin/env python3
"""Scripted update server for the update-check tests (HTTPS and HTTP on loopback).

  update_test_server.py DIR ADDR:KIND [ADDR:KIND ...]

Certificates and listeners as https_test_server.py (trusted | untrusted | plain). Also
writes an Ed25519 signing key's public half to DIR/update_key.pem. Each request reads
DIR/script.plist (path -> reply) afresh:

- an update reply: "lines" ([key, value] pairs, sent "KEY=value" joined by "<br>");
  "sign" ("good" | "altered"): DOWNLOAD_SHA256 (hashlib over the data the script serves
  at the DOWNLOAD line's path, or "sha256" when given) and DOWNLOAD_SIG are added;
  "auth" ("good" | "bad"): an AUTH line computed here from the request's "req";
  "delay": seconds before answering;
- a file: "data" (bytes); "cut": send half of it, then close the connection; "pace":
  seconds of pause after each 64 KiB;
- a redirect: "redirect" (an address), sent as a 302 "Location"; a DOWNLOAD line's digest
  covers the data at the path it leads to.

Every request is appended to DIR/requests.plist with "path" and "fields" (the query
parsed by urllib.parse, one value per name), and "answered" (true) once its delay is over
and its reply goes out."""
import base64
import hashlib
import os
import plistlib
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "agent", "ddns"))
import https_test_server as certs  # noqa: E402  (reads DIR from argv[1] like this script)

from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ed25519  # noqa: E402

DIR = sys.argv[1]
LOCK = threading.Lock()
RECORDS = []
SIGNING_KEY = ed25519.Ed25519PrivateKey.generate()

# The digest's canonical text, as the shipped information list describes it.
FRAMING, KEY_SEP, LINE_SEP, REPLACED, REPLACEMENT = "halvoagent-reply %d\n", "=", "\n", " ", "+"


def digest(req, lines):
    text = FRAMING.replace("%d", str(req)) + LINE_SEP.join(k + KEY_SEP + v for k, v in lines)
    return hashlib.sha1(text.replace(REPLACED, REPLACEMENT).encode()).hexdigest().upper()


def script():
    try:
        with open(os.path.join(DIR, "script.plist"), "rb") as f:
            return plistlib.load(f)
    except FileNotFoundError:
        return {}


def save_records():
    tmp = os.path.join(DIR, "requests.plist.tmp")
    with open(tmp, "wb") as f:
        plistlib.dump(RECORDS, f)
    os.replace(tmp, os.path.join(DIR, "requests.plist"))


def record(path, fields):
    with LOCK:
        RECORDS.append({"path": path, "fields": fields})
        save_records()
        return RECORDS[-1]


def mark_answered(entry):
    with LOCK:
        entry["answered"] = True
        save_records()


def update_body(reply, fields, all_replies):
    lines = [tuple(pair) for pair in reply.get("lines", [])]
    values = dict(lines)
    if "sign" in reply:
        served_reply = all_replies.get(urlsplit(values.get("DOWNLOAD", "")).path, {})
        if "redirect" in served_reply:
            served_reply = all_replies.get(urlsplit(served_reply["redirect"]).path, {})
        served = served_reply.get("data", b"")
        sha = reply.get("sha256", hashlib.sha256(served).hexdigest())
        version = values.get("VERSION", "")
        if reply["sign"] == "altered":
            version += "1"
        text = "halvoagent-update\n%s\n%s\n%s" % (version, values.get("DOWNLOAD", ""), sha)
        lines += [("DOWNLOAD_SHA256", sha),
                  ("DOWNLOAD_SIG", base64.b64encode(SIGNING_KEY.sign(text.encode())).decode())]
    if "auth" in reply:
        auth = digest(int(fields.get("req", "0")), [l for l in lines if l[0] != "ERROR"])
        lines.append(("AUTH", auth if reply["auth"] == "good" else "0" * 40))
    return "<br>".join(k + "=" + v for k, v in lines).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        parts = urlsplit(self.path)
        fields = {k: v[0] for k, v in parse_qs(parts.query, keep_blank_values=True).items()}
        entry = record(parts.path, fields)
        replies = script()
        reply = replies.get(parts.path)
        if reply is None:
            self.send_error(404)
            return
        time.sleep(reply.get("delay", 0))
        mark_answered(entry)
        if "redirect" in reply:
            self.send_response(302)
            self.send_header("Location", reply["redirect"])
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            return
        body = reply["data"] if "data" in reply else update_body(reply, fields, replies)
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if reply.get("cut"):
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self.connection.shutdown(2)
            return
        pace = reply.get("pace", 0)
        for i in range(0, len(body), 65536):
            self.wfile.write(body[i:i + 65536])
            time.sleep(pace)


def main():
    certs.make_credentials()
    with open(os.path.join(DIR, "update_key.pem"), "wb") as f:
        f.write(SIGNING_KEY.public_key().public_bytes(serialization.Encoding.PEM,
                                                       serialization.PublicFormat.SubjectPublicKeyInfo))
    certs.serve(lambda index: Handler)


if __name__ == "__main__":
    main()
