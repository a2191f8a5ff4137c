"""A second reader and writer of the item stream, written from its description with
struct, plistlib and zlib, apart from the C++ code.

An atom: a 52-byte header (little-endian words: magic 0x41746F6D, its complement, kind,
kind complement, version 256, header size 52, mode, tag1, tag2, payload length, 12 zero
bytes), the payload (raw bytes in mode 0, a property list in modes 2 and 3), a 40-byte
trailer (magic 0x6D6F7441, its complement, version 1, 0, marker u64, 16 zero bytes).

  item_stream_oracle.py read STREAM
      -> one line per atom: "kind tag1 tag2 detail" (tags in hex), then "balanced" when
         every section is closed by its opening kind reversed, else "unbalanced"
  item_stream_oracle.py make CASE OUT
      -> writes a stream of the named case (see CASES) to OUT
  item_stream_oracle.py compare A B
      -> the differences of two trees (contents, user.* attributes, link texts, mode,
         owner, modification time to the millisecond), one per line; "same" when none
"""
import os
import plistlib
import stat
import struct
import sys
import zlib

MAGIC, TRAILER_MAGIC = 0x41746F6D, 0x6D6F7441
MASK = 0xFFFFFFFF


def kind_text(kind):
    return kind.to_bytes(4, "big").decode("latin-1")


def read_atoms(data):
    atoms, at = [], 0
    while at < len(data):
        (magic, magic_c, kind, kind_c, version, header_size, mode, tag1, tag2, length) = struct.unpack_from(
            "<10I", data, at)
        assert magic == MAGIC and magic_c == MAGIC ^ MASK, "header magic at %d" % at
        assert kind_c == kind ^ MASK and version == 256 and header_size == 52, "header at %d" % at
        assert data[at + 8:at + 12] == kind.to_bytes(4, "big")[::-1], "kind bytes reversed"
        payload = data[at + 52:at + 52 + length]
        trailer = data[at + 52 + length:at + 92 + length]
        t_magic, t_magic_c, t_version = struct.unpack_from("<3I", trailer, 0)
        assert t_magic == TRAILER_MAGIC and t_magic_c == TRAILER_MAGIC ^ MASK and t_version == 1
        assert struct.unpack_from("<Q", trailer, 16)[0] == 0, "no write marker"
        if length == 0:
            obj = None
        elif mode == 0:
            obj = bytes(payload)
        else:
            assert mode in (2, 3), "mode %d" % mode
            obj = plistlib.loads(payload)
        atoms.append((kind_text(kind), tag1, tag2, obj))
        at += 92 + length
    return atoms


def detail(kind, obj):
    if obj is None:
        return "-"
    if kind == "attr":
        return "type=%s name=%s" % (obj.get("NSFileType"), obj.get("NSFileName"))
    if kind == "xttr":
        keys = ",".join(sorted(k for k in obj if k != "com.apple.FinderInfo"))
        return "finder=%s keys=%s" % (obj["com.apple.FinderInfo"].hex(), keys or "-")
    if kind == "blok":
        return "len=%d" % len(obj)
    return str(obj)


def balanced(atoms):
    stack = []
    for kind, _, tag2, _ in atoms:
        if kind == "blok":
            continue
        if tag2 & 0x20000000:
            stack.append(kind[::-1])
        elif tag2 & 0x40000000:
            if not stack or stack.pop() != kind:
                return False
    return not stack


def read(path):
    with open(path, "rb") as f:
        atoms = read_atoms(f.read())
    for kind, tag1, tag2, obj in atoms:
        print("%s %08x %08x %s" % (kind, tag1, tag2, detail(kind, obj)))
    print("balanced" if balanced(atoms) else "unbalanced")


# ---- Writing ----

ROLE = {"file": 0xA0000000, "fold": 0xA0000000, "link": 0xA0000000, "attr": 0x90000000, "xttr": 0x18000000,
        "data": 0xA0000000, "atad": 0xC0000000, "rsrc": 0x28000000, "crsr": 0x48000000, "elif": 0xC0000000,
        "cont": 0xA0000000, "item": 0xA0000000, "meti": 0xC0000000, "tnoc": 0xC0000000, "dlof": 0xC0000000,
        "dest": 0x90000000, "knil": 0xC0000000}


def atom(kind, obj=None, tag2=None, mode=None, compress=False):
    if obj is None:
        payload, m = b"", 0
    elif isinstance(obj, bytes) and mode is None:
        payload, m = obj, 0
    else:
        m = 2 if mode is None else mode
        payload = plistlib.dumps(obj, fmt=plistlib.FMT_BINARY) if m == 2 else (
            obj if isinstance(obj, bytes) else plistlib.dumps(obj))
    if compress:
        payload = struct.pack("<I", len(payload)) + zlib.compress(payload, 1)
        m |= 0x20000000
    k = int.from_bytes(kind.encode("latin-1"), "big")
    t2 = ROLE[kind] if tag2 is None else tag2
    header = struct.pack("<10I", MAGIC, MAGIC ^ MASK, k, k ^ MASK, 256, 52, m, 7, t2, len(payload)) + bytes(12)
    trailer = struct.pack("<4IQ", TRAILER_MAGIC, TRAILER_MAGIC ^ MASK, 1, 0, 0) + bytes(16)
    return header + payload + trailer


ATTR = {"NSFilePosixPermissions": 0o644, "NSFileType": "NSFileTypeRegular"}
FOLDER_ATTR = {"NSFilePosixPermissions": 0o755, "NSFileType": "NSFileTypeDirectory"}
XTTR = {"com.apple.FinderInfo": bytes(32)}


def file_item(name, content=b"x", **name_atom):
    return (atom("file", name, **name_atom) + atom("attr", ATTR) + atom("xttr", XTTR) + atom("data", len(content)) +
            atom("blok", content, tag2=1) + atom("atad", 1) + atom("rsrc", 0) + atom("crsr", 0) + atom("elif"))


def folder_item(name, entries=b""):
    return (atom("fold", name) + atom("attr", FOLDER_ATTR) + atom("xttr", XTTR) + atom("cont") + entries +
            atom("tnoc") + atom("dlof"))


def entry(item):
    return atom("item") + item + atom("meti")


def cut_off(stream, into_block):
    """The stream up to `into_block` bytes into the payload of its first block."""
    header = stream.index(b"kolb") - 8
    return stream[:header + 52 + into_block]


def nested(depth):
    inner = b""
    for _ in range(depth):
        inner = folder_item("d", entry(inner) if inner else b"")
    return inner


CASES = {
    # A folder whose entries are a file, an empty entry and another file: 4 items.
    "empty-entry": lambda: folder_item("box", entry(file_item("a")) + atom("item") + atom("meti") +
                                       entry(file_item("b"))),
    "name-empty": lambda: file_item(""),
    "name-dot": lambda: file_item("."),
    "name-dotdot": lambda: file_item(".."),
    "name-slash": lambda: file_item("../escaped"),
    "name-nul": lambda: file_item("a\0b"),
    "name-long": lambda: file_item("n" * 256),
    "compressed": lambda: file_item("zipped", compress=True),
    "mode-1": lambda: file_item("archived", mode=1),
    "big-block": lambda: file_item("big", b"b" * (2 << 20)),
    "deep": lambda: nested(1025),
    "report": lambda: file_item("Report.txt", b"new"),
    "mnt": lambda: folder_item("mnt"),
    # A data fork cut off inside its first block, the next item's bytes after it.
    "cut": lambda: cut_off(file_item("cut", b"c" * 1000), 300) + file_item("after", b"a" * 2000),
}


def make(case, out):
    with open(out, "wb") as f:
        f.write(CASES[case]())


# ---- Comparing trees ----

def describe(root):
    items = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            d = {"mode": oct(st.st_mode)}
            if not stat.S_ISLNK(st.st_mode):  # the stream carries no owner of a link
                d["owner"] = (st.st_uid, st.st_gid)
            if stat.S_ISREG(st.st_mode):
                d["mtime"] = round(st.st_mtime, 3)
            if stat.S_ISLNK(st.st_mode):
                d["link"] = os.readlink(path)
            else:
                d["xattr"] = {n: os.getxattr(path, n, follow_symlinks=False)
                              for n in sorted(os.listxattr(path, follow_symlinks=False)) if n.startswith("user.")}
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    d["content"] = f.read()
            items[rel] = d
    return items


def compare(a, b):
    left, right = describe(a), describe(b)
    diffs = []
    for rel in sorted(set(left) | set(right)):
        if rel not in right:
            diffs.append("missing %s" % rel)
        elif rel not in left:
            diffs.append("extra %s" % rel)
        else:
            for key in sorted(set(left[rel]) | set(right[rel])):
                if left[rel].get(key) != right[rel].get(key):
                    shown = "content" if key == "content" else "%r != %r" % (left[rel].get(key), right[rel].get(key))
                    diffs.append("%s %s %s" % (rel, key, shown))
    print("\n".join(diffs) if diffs else "same")


if __name__ == "__main__":
    if sys.argv[1] == "read":
        read(sys.argv[2])
    elif sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "compare":
        compare(sys.argv[2], sys.argv[3])
