#!/usr/bin/env python3
"""A scripted push-message service over HTTPS, for the push client's tests.

  push_service_stub.py DIR ADDR:KIND [ADDR:KIND ...]

Listeners and certificates as in tests/agent/ddns/https_test_server.py (the CA of the
"trusted" ones is DIR/ca.pem). Every request reads DIR/script.plist afresh:

  {"serial": N, "replies": {"LISTENER": {"CMD": [reply, reply, ...]}}}

LISTENER is the listener's index as text, CMD the request's "cmd" argument ("*" matches
any). The replies of one command are given out in order, the last one again and again; a
new serial starts every list from its beginning. A reply holds body (text), status
(default 200), headers (dict) and redirect (an address sent as "Location" with the
request's query added). Unscripted requests get 404.

Every request is appended to DIR/requests.plist: listener, path, the raw query, and the
query as parse_qs reads it (each key with its list of values, blank values kept).
"""
import os
import plistlib
import sys
import threading
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "agent", "ddns"))
import https_test_server as base  # noqa: E402

LOCK = threading.Lock()
RECORDS = []
STATE = {"serial": None, "given": {}}


def script():
    try:
        with open(os.path.join(base.DIR, "script.plist"), "rb") as f:
            return plistlib.load(f)
    except FileNotFoundError:
        return {}


def next_reply(listener, cmd):
    s = script()
    with LOCK:
        if s.get("serial") != STATE["serial"]:
            STATE["serial"] = s.get("serial")
            STATE["given"] = {}
        by_cmd = s.get("replies", {}).get(str(listener), {})
        replies = by_cmd.get(cmd) or by_cmd.get("*")
        if not replies:
            return None
        key = (listener, cmd)
        n = STATE["given"].get(key, 0)
        STATE["given"][key] = n + 1
        return replies[min(n, len(replies) - 1)]


def record(listener, handler):
    parts = urlsplit(handler.path)
    entry = {"listener": listener, "path": parts.path, "rawQuery": parts.query,
             "query": parse_qs(parts.query, keep_blank_values=True)}
    with LOCK:
        RECORDS.append(entry)
        tmp = os.path.join(base.DIR, "requests.plist.tmp")
        with open(tmp, "wb") as f:
            plistlib.dump(RECORDS, f)
        os.replace(tmp, os.path.join(base.DIR, "requests.plist"))
    return entry


def handler_for(listener):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            entry = record(listener, self)
            cmd = entry["query"].get("cmd", [""])[0]
            reply = next_reply(listener, cmd) or {"status": 404, "body": "not scripted"}
            body = reply.get("body", "").encode()
            self.send_response(reply.get("status", 200))
            for k, v in reply.get("headers", {}).items():
                self.send_header(k, v)
            if reply.get("redirect"):
                self.send_header("Location", reply["redirect"] + "?" + entry["rawQuery"])
            self.send_header("Connection", "close")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    return Handler


if __name__ == "__main__":
    base.make_credentials()
    base.serve(handler_for)
