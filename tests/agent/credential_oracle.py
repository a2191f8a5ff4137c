"""A second writer and reader of the agent's stored login, written from its description
with hashlib, plistlib, the mac_roman codec and the cryptography package (through the
cipher reference of tests/base), apart from the C++ code.

Seed of the entry: "<lead>.<MAC or address placeholder>.<middle>.<serial or serial placeholder>".
MAC and SERIAL arguments: "-" means unavailable.

  credential_oracle.py entry DOMAIN_FILE USER_HEX PASSWORD_HEX MAC SERIAL xml|binary
      -> writes a preference-domain file whose "prefStatisticskey" is the entry
  credential_oracle.py read DOMAIN_FILE MAC SERIAL -> "USER_HEX PASSWORD_HEX" (UTF-8)
  credential_oracle.py digest TEXT_HEX -> UTF-8 hex of the login digest form ("-" if empty)
  credential_oracle.py seed PASSWORD_HEX USER_HEX -> the payload-cipher seed ("-" if empty)
  credential_oracle.py weak PREFIX MAX_KEPT -> a password PREFIX<n> whose SHA-1 keeps
      fewer than MAX_KEPT bytes before its first zero byte, and that count
Words: CREDENTIAL_WORDS="lead,middle,addressPlaceholder,serialPlaceholder" overrides the
built-in ones.
"""
import hashlib
import os
import plistlib
import sys
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "base"))
import cipher_oracle  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

BUILT_IN_WORDS = ["HalvoAgentAccount", "VellTechnologies", "NOMA", "NOSN"]
SCRAMBLE_DEFAULT_KEY = "H"
ENTRY_KEY = "prefStatisticskey"


def words():
    w = os.environ.get("CREDENTIAL_WORDS")
    return w.split(",") if w else BUILT_IN_WORDS


def entry_seed(mac, serial):
    lead, middle, no_mac, no_serial = words()
    return ".".join([lead, no_mac if mac == "-" else mac, middle, no_serial if serial == "-" else serial])


def key_iv(mac, serial):
    key, iv, _, _, _ = cipher_oracle.derive(SCRAMBLE_DEFAULT_KEY, entry_seed(mac, serial))
    return key, iv


def decrypt(key, iv, data):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dec = Cipher(algorithms.Blowfish(key), modes.CBC(iv)).decryptor()
    padded = dec.update(data) + dec.finalize()
    unpadder = padding.PKCS7(64).unpadder()
    return unpadder.update(padded) + unpadder.finalize()


def digest_form(text):
    return cipher_oracle.before_zero(hashlib.sha1(text.encode("utf-8")).digest()).decode("mac_roman")


def scramble(text, key):
    p = cipher_oracle.before_zero(text.encode("utf-8"))
    k = key.encode("utf-8") or SCRAMBLE_DEFAULT_KEY.encode("ascii")
    return bytes(c ^ ((k[i % len(k)] - i) % 256) for i, c in enumerate(p))


def main(argv):
    cmd = argv[1]
    if cmd == "entry":
        path, user, password, mac, serial, form = argv[2:8]
        plain = plistlib.dumps(
            {"prefUserNamekey": bytes.fromhex(user).decode("utf-8"),
             "prefPasswordkey": bytes.fromhex(password).decode("utf-8"),
             "prefAgentNamekey": "ignored"},
            fmt=plistlib.FMT_BINARY if form == "binary" else plistlib.FMT_XML)
        key, iv = key_iv(mac, serial)
        with open(path + ".new", "wb") as f:
            plistlib.dump({ENTRY_KEY: cipher_oracle.blowfish_cbc(key, iv, plain)}, f)
        os.replace(path + ".new", path)  # a new file, as the settings application writes it
    elif cmd == "read":
        path, mac, serial = argv[2:5]
        with open(path, "rb") as f:
            entry = plistlib.load(f)[ENTRY_KEY]
        key, iv = key_iv(mac, serial)
        d = plistlib.loads(decrypt(key, iv, entry))
        print(d["prefUserNamekey"].encode("utf-8").hex(), d["prefPasswordkey"].encode("utf-8").hex())
    elif cmd == "digest":
        print(digest_form(bytes.fromhex(argv[2]).decode("utf-8")).encode("utf-8").hex() or "-")
    elif cmd == "seed":
        password, user = (bytes.fromhex(a).decode("utf-8") for a in argv[2:4])
        print(scramble(password, user).hex().upper() or "-")
    elif cmd == "weak":
        prefix, limit = argv[2], int(argv[3])
        n = 0
        while True:
            candidate = "%s%d" % (prefix, n)
            kept = len(cipher_oracle.before_zero(hashlib.sha1(candidate.encode()).digest()))
            if kept < limit:
                print(candidate, kept)
                return
            n += 1
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
