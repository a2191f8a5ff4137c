"""Reference digests, key derivation and Blowfish-CBC, written from the wire description
with hashlib, the mac_roman codec and the cryptography package, apart from the C++ code.

  cipher_oracle.py digest SCHEME HEX
      -> hex digest of the bytes (scheme 1 SHA-1, 2 RIPEMD-160, 3 MD5, 4 SHA-256)
  cipher_oracle.py digestfile SCHEME PATH -> hex digest of the file's contents
  cipher_oracle.py derive DEFAULT_KEY_CHAR SEED_HEX PLAIN_HEX
      -> "KEY IV CIPHERTEXT D1_ZERO D2_ZERO WIDE_KEY_CHAR"
         (D1_ZERO / D2_ZERO: index of the first zero byte of the digests or -1;
          WIDE_KEY_CHAR: 1 when a key character takes three UTF-8 bytes)
  cipher_oracle.py blowfish KEY_HEX IV_HEX PLAIN_HEX -> Blowfish-CBC, PKCS#5 padded
  cipher_oracle.py macroman -> 256 lines, the code point of each byte in hex
"""
import hashlib
import sys
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

SCHEMES = {1: "sha1", 2: "ripemd160", 3: "md5", 4: "sha256"}


def blowfish_cbc(key, iv, plain):
    if not plain:
        return b""
    padder = padding.PKCS7(64).padder()
    padded = padder.update(plain) + padder.finalize()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        enc = Cipher(algorithms.Blowfish(key), modes.CBC(iv)).encryptor()
    return enc.update(padded) + enc.finalize()


def before_zero(b):
    return b.split(b"\0", 1)[0]


def derive(default_key, seed):
    seed_utf8 = seed.encode("utf-8")
    d1 = hashlib.md5(seed_utf8).digest()
    k1_text = before_zero(d1).decode("mac_roman")
    scramble_key = k1_text.encode("utf-8") or default_key.encode("ascii")
    p = before_zero(seed_utf8)
    s = bytes(c ^ ((scramble_key[i % len(scramble_key)] - i) % 256) for i, c in enumerate(p))
    d2 = hashlib.md5(s.hex().upper().encode("ascii")).digest()
    k2_text = before_zero(d2).decode("mac_roman")
    kept = k2_text[0::2][:8]
    key = k1_text.encode("mac_roman")[:16].ljust(16, b"\0")
    iv = kept.encode("mac_roman").ljust(8, b"\0")
    wide = any(len(ch.encode("utf-8")) == 3 for ch in k1_text)
    return key, iv, d1.find(0), d2.find(0), wide


def main(argv):
    cmd = argv[1]
    if cmd == "digest":
        print(hashlib.new(SCHEMES[int(argv[2])], bytes.fromhex(argv[3])).hexdigest().upper())
    elif cmd == "digestfile":
        with open(argv[3], "rb") as f:
            print(hashlib.new(SCHEMES[int(argv[2])], f.read()).hexdigest().upper())
    elif cmd == "derive":
        seed = bytes.fromhex(argv[3]).decode("utf-8")
        key, iv, z1, z2, wide = derive(argv[2], seed)
        ct = blowfish_cbc(key, iv, bytes.fromhex(argv[4]))
        print(key.hex().upper(), iv.hex().upper(), ct.hex().upper() or "-", z1, z2, int(wide))
    elif cmd == "blowfish":
        key, iv, plain = (bytes.fromhex(a) for a in argv[2:5])
        print(blowfish_cbc(key, iv, plain).hex().upper() or "-")
    elif cmd == "macroman":
        for b in range(256):
            print("%04X" % ord(bytes([b]).decode("mac_roman")))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
