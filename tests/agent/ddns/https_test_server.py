#!/usr/bin/env python3
"""Scripted local HTTPS (and HTTP) server for the fetcher and updater tests.

  https_test_server.py DIR ADDR:KIND [ADDR:KIND ...]

KIND is "trusted" (certificate from the CA written to DIR/ca.pem), "untrusted" (a
self-signed certificate no bundle holds) or "plain" (HTTP). Certificates name 127.0.0.1,
127.0.0.2 and localhost. Prints "listener INDEX PORT" per listener, then "ready".

Each request reads DIR/script.plist (path -> reply) afresh. A reply dictionary may hold
status (default 200), body (text), bodySize (that many "x"), headers (dict), chunked
(bool: no Content-Length) and hang (bool: never answer). Unscripted paths get 404 with a
body. Every request is appended to DIR/requests.plist: listener, method, path, query and
headers (names in lower case).
"""
import datetime
import ipaddress
import os
import plistlib
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

DIR = sys.argv[1]
LOCK = threading.Lock()
RECORDS = []


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def make_cert(subject, key, issuer, issuer_key, ca):
    now = datetime.datetime.now(datetime.timezone.utc)
    b = (x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name(issuer))
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(now - datetime.timedelta(hours=1))
         .not_valid_after(now + datetime.timedelta(days=1))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if not ca:
        b = b.add_extension(x509.SubjectAlternativeName([
            x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
            x509.IPAddress(ipaddress.ip_address("127.0.0.2")),
            x509.DNSName("localhost")]), critical=False)
    return b.sign(issuer_key, hashes.SHA256())


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def make_credentials():
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = make_cert("Test CA", ca_key, "Test CA", ca_key, True)
    leaf_key = ec.generate_private_key(ec.SECP256R1())
    leaf = make_cert("127.0.0.1", leaf_key, "Test CA", ca_key, False)
    stray_key = ec.generate_private_key(ec.SECP256R1())
    stray = make_cert("127.0.0.1", stray_key, "Stray CA", stray_key, False)
    write(os.path.join(DIR, "ca.pem"), pem(ca))
    write(os.path.join(DIR, "trusted.pem"), pem(leaf) + key_pem(leaf_key))
    write(os.path.join(DIR, "untrusted.pem"), pem(stray) + key_pem(stray_key))


def script():
    try:
        with open(os.path.join(DIR, "script.plist"), "rb") as f:
            return plistlib.load(f)
    except FileNotFoundError:
        return {}


def record(listener, handler):
    parts = urlsplit(handler.path)
    entry = {"listener": listener, "method": handler.command, "path": parts.path,
             "query": parts.query,
             "headers": {k.lower(): v for k, v in handler.headers.items()}}
    with LOCK:
        RECORDS.append(entry)
        tmp = os.path.join(DIR, "requests.plist.tmp")
        with open(tmp, "wb") as f:
            plistlib.dump(RECORDS, f)
        os.replace(tmp, os.path.join(DIR, "requests.plist"))


def handler_for(listener):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            record(listener, self)
            reply = script().get(urlsplit(self.path).path)
            if reply is None:
                reply = {"status": 404, "body": "not scripted"}
            if reply.get("hang"):
                time.sleep(3600)
                return
            body = reply.get("body", "").encode()
            if "bodySize" in reply:
                body = b"x" * reply["bodySize"]
            self.send_response(reply.get("status", 200))
            for k, v in reply.get("headers", {}).items():
                self.send_header(k, v)
            self.send_header("Connection", "close")
            if reply.get("chunked"):
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for i in range(0, len(body), 4096):
                    piece = body[i:i + 4096]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

    return Handler


def serve(make_handler):
    """Starts the listeners of argv[2:] with make_handler(index) each, announces them, then
    runs until the test closes our input or ends us."""
    servers = []
    for index, spec in enumerate(sys.argv[2:]):
        addr, kind = spec.rsplit(":", 1)
        server = ThreadingHTTPServer((addr, 0), make_handler(index))
        server.daemon_threads = True
        if kind != "plain":
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(os.path.join(DIR, kind + ".pem"))
            server.socket = ctx.wrap_socket(server.socket, server_side=True)
        servers.append(server)
        print("listener", index, server.server_address[1], flush=True)
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ready", flush=True)
    sys.stdin.read()


def main():
    make_credentials()
    serve(handler_for)


if __name__ == "__main__":
    main()
