#!/usr/bin/env python3
"""Reads an alias file the agent wrote, apart from the agent's code: the bookmark in its
data fork (the bookmark-file framing, little-endian) and its Finder info. Prints key=value
lines: path, folder, volume, options, type, creator, alias."""
import os
import struct
import sys

KEY_PATH, KEY_PROPERTIES, KEY_VOLUME_PATH, KEY_OPTIONS = 0x1004, 0x1010, 0x2002, 0xD010


def record(section, offset):
    length, kind = struct.unpack_from('<II', section, offset)
    return kind, section[offset + 8:offset + 8 + length]


def main(path):
    data = open(path, 'rb').read()
    magic, zero1, mark, zero2, offset, offset2, length = struct.unpack_from('<4sI4sIIII', data, 0)
    assert (magic, zero1, mark, zero2) == (b'book', 0, b'mark', 0), 'not a bookmark file'
    assert offset == offset2 and offset + length == len(data), 'header'
    section = data[offset:]
    (table,) = struct.unpack_from('<I', section, 0)
    size, table_magic, _, next_table, count = struct.unpack_from('<IIIII', section, table)
    assert table_magic == 0xFFFFFFFE and next_table == 0 and size == 12 + 12 * count, 'table'
    entries = {}
    for i in range(count):
        key, value, _ = struct.unpack_from('<III', section, table + 20 + 12 * i)
        entries[key] = value
    assert list(entries) == sorted(entries), 'keys out of order'

    kind, items = record(section, entries[KEY_PATH])
    assert kind == 0x0601
    components = []
    for (at,) in struct.iter_unpack('<I', items):
        kind, text = record(section, at)
        assert kind == 0x0101
        components.append(text.decode('utf-8'))
    print('path=/' + '/'.join(components))
    if KEY_PROPERTIES in entries:
        kind, props = record(section, entries[KEY_PROPERTIES])
        flags, known, _ = struct.unpack('<QQQ', props)
        print('folder=%d' % (1 if flags & known & 2 else 0))
    if KEY_VOLUME_PATH in entries:
        print('volume=' + record(section, entries[KEY_VOLUME_PATH])[1].decode('utf-8'))
    if KEY_OPTIONS in entries:
        kind, number = record(section, entries[KEY_OPTIONS])
        print('options=0x%x' % struct.unpack('<i', number)[0])

    info = os.getxattr(path, 'user.com.apple.FinderInfo', follow_symlinks=False)
    file_type, creator, flags = struct.unpack_from('>4s4sH', info, 0)
    print('type=' + file_type.decode('ascii'))
    print('creator=' + creator.decode('ascii'))
    print('alias=%d' % (1 if flags & 0x8000 else 0))


if __name__ == '__main__':
    main(sys.argv[1])
