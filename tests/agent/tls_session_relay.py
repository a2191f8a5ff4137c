"""TLS side of a session upgrade for the agent tests, built on Python's ssl module
(written apart from the code under test).

  tls_session_relay.py relay PORT REQUEST_HEX[,REQUEST_HEX...] [--tls MIN MAX]
      Connects to 127.0.0.1:PORT and sends each request in turn, reading one reply
      datagram after each; the reply to the last one (the clear-text upgrade request) is
      printed as clear=HEX, the earlier ones as before=HEX. Then completes a TLS handshake
      without verifying the agent and prints version=, cipher= and cert= (the agent's
      certificate as hex DER), or error=TEXT when the handshake fails. It then listens on
      127.0.0.1, prints port=N and relays one plain client's bytes through the TLS session
      until either side closes; it ends without one when its output is closed.
  tls_session_relay.py inspect CERT_HEX
      key=value lines about a certificate (DER, or PEM text), given as hex.
"""
import binascii
import datetime
import os
import select
import socket
import ssl
import struct
import sys

from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import rsa

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))
from tls_peer import VERSIONS, emit, recv_exactly  # noqa: E402

HEADER = 64


def read_datagram(sock):
    header = recv_exactly(sock, HEADER)
    if len(header) < HEADER:
        return header
    total = struct.unpack_from("<I", header, 12)[0]
    return header + recv_exactly(sock, total - HEADER)


def pump(tls, plain):
    tls.setblocking(False)
    while True:
        if tls.pending() == 0:
            ready, _, _ = select.select([tls, plain], [], [], 60)
            if not ready:
                return
        else:
            ready = [tls]
        if tls in ready:
            try:
                data = tls.recv(65536)
            except ssl.SSLWantReadError:
                data = None
            if data is not None:
                if not data:
                    return
                plain.sendall(data)
        if plain in ready:
            data = plain.recv(65536)
            if not data:
                return
            tls.setblocking(True)
            tls.sendall(data)  # one write: one TLS record up to 16 KiB
            tls.setblocking(False)


def wait_for_client(listener):
    """The plain client, or None after 60 s or once the test has closed our output: a test
    that only looks at the handshake never connects, and waits for the relay to end."""
    poller = select.poll()
    poller.register(listener, select.POLLIN)
    poller.register(sys.stdout.fileno(), 0)  # a pipe's writer hears POLLERR when its reader goes
    for fd, _ in poller.poll(60 * 1000):
        if fd == listener.fileno():
            return listener.accept()[0]
    return None


def relay(args):
    port = int(args[0])
    requests = [binascii.unhexlify(r) for r in args[1].split(",")]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if "--tls" in args:
        i = args.index("--tls")
        context.minimum_version = VERSIONS[args[i + 1]]
        context.maximum_version = VERSIONS[args[i + 2]]
    raw = socket.create_connection(("127.0.0.1", port), timeout=30)
    for request in requests[:-1]:
        raw.sendall(request)
        emit(before=read_datagram(raw).hex())
    raw.sendall(requests[-1])
    emit(clear=read_datagram(raw).hex())
    try:
        tls = context.wrap_socket(raw)
    except (ssl.SSLError, OSError) as e:
        emit(error=str(e))
        return
    der = tls.getpeercert(binary_form=True) or b""
    emit(version=tls.version(), cipher=tls.cipher()[0], cert=der.hex())
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    emit(port=listener.getsockname()[1])
    plain = wait_for_client(listener)
    if plain is None:
        return
    pump(tls, plain)
    plain.close()
    tls.close()


def inspect(cert_hex):
    raw = binascii.unhexlify(cert_hex)
    if raw.startswith(b"-----BEGIN"):
        cert = x509.load_pem_x509_certificate(raw)
    else:
        cert = x509.load_der_x509_certificate(raw)
    public = cert.public_key()
    epoch = datetime.datetime(1970, 1, 1)
    emit(version=cert.version.name,
         serial=cert.serial_number,
         signature_hash=cert.signature_hash_algorithm.name,
         key_type="RSA" if isinstance(public, rsa.RSAPublicKey) else "other",
         key_bits=public.key_size,
         not_before=int((cert.not_valid_before - epoch).total_seconds()),
         not_after=int((cert.not_valid_after - epoch).total_seconds()))
    for attr in cert.subject:
        print("subject.%s=%s" % (attr.oid._name, attr.value))


def main():
    if sys.argv[1] == "relay":
        relay(sys.argv[2:])
    elif sys.argv[1] == "inspect":
        inspect(sys.argv[2])
    else:
        raise SystemExit("unknown mode")


if __name__ == "__main__":
    main()
