"""Reference reader and writer for the settings store tests, apart from the C++ code.

  settings_oracle.py write FILE JSON [FILE JSON ...]
                                        -> preference-domain files (XML) holding the JSON objects;
                                           a string "date:S" becomes a date S seconds after 2001;
                                           prints "written"
  settings_oracle.py read FILE KEY      -> repr() of the stored value, "None" when absent
  settings_oracle.py keys FILE          -> the stored keys, sorted, one line
  settings_oracle.py decoy LENGTH       -> hex of the decoy for a value of LENGTH characters,
                                           the random numbers being 0, 1, 2, ... in turn
"""
import datetime
import json
import plistlib
import sys

LETTERS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
DECOY_KEY_LENGTH = 16


def convert(value):
    if isinstance(value, str) and value.startswith("date:"):
        return datetime.datetime(2001, 1, 1) + datetime.timedelta(seconds=float(value[5:]))
    if isinstance(value, dict):
        return {k: convert(v) for k, v in value.items()}
    if isinstance(value, list):
        return [convert(v) for v in value]
    return value


def scramble(text, key):
    """Byte i of the text XOR (byte i of the repeated key minus i) modulo 256."""
    data, k = text.encode(), key.encode()
    return bytes(b ^ ((k[i % len(k)] - i) % 256) for i, b in enumerate(data))


def main():
    cmd = sys.argv[1]
    if cmd == "write":
        for path, text in zip(sys.argv[2::2], sys.argv[3::2]):
            with open(path, "wb") as f:
                plistlib.dump(convert(json.loads(text)), f, fmt=plistlib.FMT_XML)
        print("written")
    elif cmd == "read":
        with open(sys.argv[2], "rb") as f:
            print(repr(plistlib.load(f).get(sys.argv[3])))
    elif cmd == "keys":
        with open(sys.argv[2], "rb") as f:
            print(" ".join(sorted(plistlib.load(f))))
    elif cmd == "decoy":
        counter = iter(range(1 << 20))
        text = "".join(LETTERS[next(counter) % 62] for _ in range(int(sys.argv[2])))
        key = "".join(LETTERS[next(counter) % 62] for _ in range(DECOY_KEY_LENGTH))
        print(scramble(text, key).hex().upper())


main()
