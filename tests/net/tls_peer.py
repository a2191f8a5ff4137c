"""TLS peer and certificate inspector for the TLS tests, built on Python's ssl and
cryptography modules (written apart from the code under test).

  tls_peer.py inspect CERT.pem KEY.pem
      key=value lines about the certificate and the key.
  tls_peer.py client PORT [--clear N] [--tls MIN MAX] [--send HEX] [--expect N]
                    [--cert CERT.pem KEY.pem]
      Connects to 127.0.0.1:PORT, with --clear first reads N bytes in clear text (printed
      as clear=HEX), then completes a TLS handshake without verifying the server,
      prints key=value lines (version, cipher, the server's certificate as hex DER), then
      sends HEX in one write (one TLS record), reads N bytes back and prints them as
      received=HEX. A failed handshake prints error=TEXT.
"""
import binascii
import datetime
import socket
import ssl
import sys

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa


def emit(**fields):
    for key, value in fields.items():
        print("%s=%s" % (key, value), flush=True)


def emit_names(prefix, name):
    for attr in name:
        print("%s.%s=%s" % (prefix, attr.oid._name, attr.value))


def inspect(cert_path, key_path):
    with open(cert_path, "rb") as f:
        cert = x509.load_pem_x509_certificate(f.read())
    with open(key_path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    public = cert.public_key()
    epoch = datetime.datetime(1970, 1, 1)
    emit(version=cert.version.name,
         serial=cert.serial_number,
         signature_hash=cert.signature_hash_algorithm.name,
         key_type="RSA" if isinstance(public, rsa.RSAPublicKey) else "other",
         key_bits=public.key_size,
         exponent=public.public_numbers().e,
         key_matches=key.public_key().public_numbers() == public.public_numbers(),
         not_before=int((cert.not_valid_before - epoch).total_seconds()),
         not_after=int((cert.not_valid_after - epoch).total_seconds()))
    emit_names("subject", cert.subject)
    emit_names("issuer", cert.issuer)


def recv_exactly(sock, count):
    got = b""
    while len(got) < count:
        chunk = sock.recv(count - len(got))
        if not chunk:
            break
        got += chunk
    return got


VERSIONS = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}


def client(args):
    port = int(args[0])
    send, expect, clear = b"", 0, 0
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    i = 1
    while i < len(args):
        if args[i] == "--tls":
            context.minimum_version = VERSIONS[args[i + 1]]
            context.maximum_version = VERSIONS[args[i + 2]]
            i += 3
        elif args[i] == "--clear":
            clear = int(args[i + 1])
            i += 2
        elif args[i] == "--send":
            send = binascii.unhexlify(args[i + 1])
            i += 2
        elif args[i] == "--expect":
            expect = int(args[i + 1])
            i += 2
        elif args[i] == "--cert":
            context.load_cert_chain(args[i + 1], args[i + 2])
            i += 3
        else:
            raise SystemExit("unknown argument " + args[i])
    raw = socket.create_connection(("127.0.0.1", port), timeout=20)
    if clear:
        emit(clear=recv_exactly(raw, clear).hex())
    try:
        tls = context.wrap_socket(raw)
    except (ssl.SSLError, OSError) as e:
        emit(error=str(e))
        return
    der = tls.getpeercert(binary_form=True) or b""
    emit(version=tls.version(), cipher=tls.cipher()[0], cert=der.hex())
    if send:
        tls.sendall(send)
    emit(received=recv_exactly(tls, expect).hex())
    tls.close()


def main():
    if sys.argv[1] == "inspect":
        inspect(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "client":
        client(sys.argv[2:])
    else:
        raise SystemExit("unknown mode")


if __name__ == "__main__":
    main()
