#!/usr/bin/python3
"""Golden vectors for the client records, written from the published layouts alone.

Every record is described below as its fields in order, each with a struct format and
whether a big-endian client gets it swapped. For each record and each client form
(byte order x data width x inode width) the script prints lines

    <record> out <form> <native hex> <client hex>
    <record> in  <form> <client hex> <native hex>

"out" gives a native (host, little-endian, 64-bit) record and the bytes the client must
receive; "in" gives bytes a client sends and the native record they must become. Inbound
vectors only hold values the client form can carry back unchanged, so sending the decoded
record again must reproduce them.
"""
import random
import struct
import sys

RNG = random.Random(20261213)

# ---------------------------------------------------------------- value helpers

def bits_of(code):
    return struct.calcsize(code) * 8

def fit(code, v):
    """The low-order bits of v, read as the format's signed or unsigned type."""
    b = bits_of(code)
    v &= (1 << b) - 1
    if code.islower() and code not in 'sx' and v >= 1 << (b - 1):
        v -= 1 << b
    return v

def signed(v, b):
    v &= (1 << b) - 1
    return v - (1 << b) if v >= 1 << (b - 1) else v

def unsigned(v, b):
    return v & ((1 << b) - 1)

def rand_bytes(n):
    return bytes(RNG.randrange(1, 256) for _ in range(n))

def rand_int(code):
    return fit(code, int.from_bytes(rand_bytes(struct.calcsize(code)), 'little'))

# ---------------------------------------------------------------- layouts
# A field: (name, format, kind). kind "s": swapped for a big-endian client, element by
# element; "n": travels as it is; "finder": file type, creator and flags swapped, bytes
# 10-15 as they are; "refnum": only the low 16 bits travel to a big-endian client, in the
# first two bytes; "pad": zero bytes.

DATE = 'HIH'

def catalog(file_sec):
    return [
        ('nodeFlags', 'H', 's'), ('volume', 'h', 's'), ('parentDirID', 'I', 's'),
        ('nodeID', 'I', 's'), ('sharingFlags', 'B', 'n'), ('userPrivileges', 'B', 'n'),
        ('reserved1', 'B', 'n'), ('reserved2', 'B', 'n'),
        ('createDate', DATE, 's'), ('contentModDate', DATE, 's'),
        ('attributeModDate', DATE, 's'), ('accessDate', DATE, 's'), ('backupDate', DATE, 's'),
        ('userID', 'I', 's'), ('groupID', 'I', 's'), ('permReserved1', 'B', 'n'),
        ('userAccess', 'B', 'n'), ('mode', 'H', 's'), ('fileSec', file_sec, 'n'),
        ('finderInfo', '16s', 'finder'), ('extFinderInfo', '16s', 'n'),
        ('dataLogicalSize', 'Q', 's'), ('dataPhysicalSize', 'Q', 's'),
        ('rsrcLogicalSize', 'Q', 's'), ('rsrcPhysicalSize', 'Q', 's'),
        ('valence', 'I', 's'), ('textEncodingHint', 'I', 's'),
    ]

CATALOG64, CATALOG32 = catalog('8s'), catalog('4s')

def volume(refnum):
    return ([(n, DATE, 's') for n in ('createDate', 'modifyDate', 'backupDate', 'checkedDate')] +
            [('fileCount', 'I', 's'), ('folderCount', 'I', 's'),
             ('totalBytes', 'Q', 's'), ('freeBytes', 'Q', 's')] +
            [(n, 'I', 's') for n in ('blockSize', 'totalBlocks', 'freeBlocks', 'nextAllocation',
                                     'rsrcClumpSize', 'dataClumpSize', 'nextCatalogID')] +
            [('finderInfo', '32s', 'n')] +
            [(n, 'H', 's') for n in ('flags', 'filesystemID', 'signature', 'driveNumber')] +
            [refnum])

VOLUME64 = volume(('driverRefNum', 'i', 'refnum'))
VOLUME32 = volume(('driverRefNum', 'h', 's'))

def parms(opaque, maxname):
    return [('vMVersion', 'h', 's'), ('vMAttrib', 'i', 's'), ('vMLocalHand', opaque, 'n'),
            ('vMServerAdr', 'i', 's'), ('vMVolumeGrade', 'i', 's'),
            ('vMForeignPrivID', 'h', 's'), ('vMExtendedAttributes', 'i', 's'),
            ('vMDeviceID', opaque, 'n'), ('vMMaxNameLength', maxname, 's')]

PARMS64, PARMS32 = parms('8s', 'Q'), parms('4s', 'I')

ITEM_HEAD = [('flags', 'I', 's'), ('filetype', 'I', 's'), ('creator', 'I', 's')]
ITEM64 = ITEM_HEAD + [('extension', '8s', 'n')]
ITEM32 = ITEM_HEAD + [('extension', '4s', 'n'), ('iconFileName', '4s', 'n'), ('kindID', '4s', 'n')]

STAT_TAIL = [('st_size', 'q', 's'), ('st_blocks', 'q', 's'), ('st_blksize', 'i', 's'),
             ('st_flags', 'I', 's'), ('st_gen', 'I', 's'), ('st_lspare', 'i', 'n'),
             ('st_qspare', '2q', 'n')]
STAT_IDS = [('st_uid', 'I', 's'), ('st_gid', 'I', 's'), ('st_rdev', 'i', 's')]
STAT64_64 = ([('st_dev', 'i', 's'), ('st_mode', 'H', 's'), ('st_nlink', 'H', 's'),
              ('st_ino', 'Q', 's')] + STAT_IDS + [('pad', '4s', 'pad')] +
             [(n, '2q', 's') for n in ('st_atimespec', 'st_mtimespec', 'st_ctimespec')] +
             [('st_birthtimespec', '2q', 'n')] + STAT_TAIL)
STAT64_32 = ([('st_dev', 'i', 's'), ('st_mode', 'H', 's'), ('st_nlink', 'H', 's'),
              ('st_ino', 'Q', 's')] + STAT_IDS +
             [(n, '2i', 's') for n in ('st_atimespec', 'st_mtimespec', 'st_ctimespec')] +
             [('st_birthtimespec', '2i', 'n')] + STAT_TAIL)
STAT32 = ([('st_dev', 'i', 's'), ('st_ino', 'I', 's'), ('st_mode', 'H', 's'),
           ('st_nlink', 'H', 's')] + STAT_IDS +
          [(n, '2i', 's') for n in ('st_atimespec', 'st_mtimespec', 'st_ctimespec')] + STAT_TAIL)

COUNTS = ('f_blocks', 'f_bfree', 'f_bavail', 'f_files', 'f_ffree')
STATFS64 = ([('f_bsize', 'I', 's'), ('f_iosize', 'i', 's')] + [(n, 'Q', 's') for n in COUNTS] +
            [('f_fsid', '2i', 's'), ('f_owner', 'I', 's'), ('f_type', 'I', 's'),
             ('f_flags', 'I', 's'), ('f_fssubtype', 'I', 's'), ('f_fstypename', '16s', 'n'),
             ('f_mntonname', '1024s', 'n'), ('f_mntfromname', '1024s', 'n'),
             ('f_reserved', '8I', 's')])
STATFS32 = ([('f_otype', 'h', 's'), ('f_oflags', 'h', 's'), ('f_bsize', 'i', 's'),
             ('f_iosize', 'i', 's')] + [(n, 'i', 's') for n in COUNTS] +
            [('f_fsid', '2i', 's'), ('f_owner', 'I', 's'), ('f_reserved1', 'h', 's'),
             ('f_type', 'h', 's'), ('f_flags', 'i', 's'), ('f_reserved2', '2i', 's'),
             ('f_fstypename', '15s', 'n'), ('f_mntonname', '90s', 'n'),
             ('f_mntfromname', '90s', 'n'), ('f_reserved3', '1s', 'n'),
             ('f_reserved4', '16s', 'n')])

FSSPEC = [('vRefNum', 'h', 's'), ('parID', 'I', 's'), ('name', '64s', 'n')]
CATPOS = [('initialize', 'i', 's'), ('priv', '6h', 's')]

SIZES = {id(CATALOG64): 148, id(CATALOG32): 144, id(VOLUME64): 128, id(VOLUME32): 126,
         id(PARMS64): 44, id(PARMS32): 32, id(ITEM64): 20, id(ITEM32): 24,
         id(STAT64_64): 144, id(STAT64_32): 108, id(STAT32): 96,
         id(STATFS64): 2168, id(STATFS32): 272, id(FSSPEC): 70, id(CATPOS): 16}

# ---------------------------------------------------------------- packing

def pack_field(fmt, kind, value, big):
    order = '>' if big and kind in ('s', 'finder', 'refnum') else '<'
    if kind == 'pad':
        return bytes(struct.calcsize(fmt))
    if kind == 'finder':
        file_type, creator, flags, rest = value
        return struct.pack(order + 'IIH', file_type, creator, flags) + rest
    if kind == 'refnum':
        if big:
            return struct.pack('>h', signed(value, 16)) + b'\0\0'
        return struct.pack('<i', value)
    if isinstance(value, tuple):
        return struct.pack(order + fmt, *value)
    return struct.pack(order + fmt, value)

def pack(layout, values, big=False):
    out = b''.join(pack_field(f, k, values[n], big) for n, f, k in layout)
    assert len(out) == SIZES[id(layout)], (layout[0][0], len(out))
    return out

def random_values(layout):
    values = {}
    for name, fmt, kind in layout:
        if kind == 'pad':
            values[name] = b''
        elif kind == 'finder':
            values[name] = (rand_int('I'), rand_int('I'), rand_int('H'), rand_bytes(6))
        elif fmt.endswith('s'):
            values[name] = rand_bytes(struct.calcsize(fmt))
        elif len(fmt) > 1:
            count = int(fmt[:-1]) if fmt[:-1].isdigit() else None
            codes = fmt[-1] * count if count else fmt
            values[name] = tuple(rand_int(c) for c in codes)
        else:
            values[name] = rand_int(fmt)
    return values

def text(s, size):
    return s.encode() + bytes(size - len(s))

def cut_text(raw, limit, size):
    """Text up to its terminator, at most `limit` bytes, zero-filled to `size`."""
    n = raw.find(b'\0')
    n = len(raw) if n < 0 else n
    return raw[:min(n, limit)] + bytes(size - min(n, limit))

# ---------------------------------------------------------------- width rules

ZERO = lambda n: bytes(n)

def catalog_to32(v):
    c = dict(v)
    c['fileSec'] = ZERO(4)
    return c

def catalog_to64(c):
    v = dict(c)
    v['fileSec'] = ZERO(8)
    return v

def volume_to32(v):
    c = dict(v)
    c['driverRefNum'] = signed(v['driverRefNum'], 16)
    return c

def volume_to64(c):
    return dict(c)  # a 16-bit value, sign-extended by keeping it

def parms_to32(v):
    c = dict(v, vMLocalHand=ZERO(4), vMDeviceID=ZERO(4))
    c['vMMaxNameLength'] = unsigned(v['vMMaxNameLength'], 32)
    return c

def parms_to64(c):
    v = dict(c, vMLocalHand=ZERO(8), vMDeviceID=ZERO(8))
    v['vMMaxNameLength'] = unsigned(signed(c['vMMaxNameLength'], 32), 64)
    return v

def item_to32(v):
    return dict(v, extension=ZERO(4), iconFileName=ZERO(4), kindID=ZERO(4))

def item_to64(c):
    return {'flags': c['flags'], 'filetype': c['filetype'], 'creator': c['creator'],
            'extension': ZERO(8)}

TIMES = ('st_atimespec', 'st_mtimespec', 'st_ctimespec')

def narrow_pair(p):
    return tuple(signed(x, 32) for x in p)

def stat_to32(v):
    c = {k: x for k, x in v.items() if k not in ('pad', 'st_birthtimespec')}
    c['st_ino'] = unsigned(v['st_ino'], 32)
    for t in TIMES:
        c[t] = narrow_pair(v[t])
    return c

def stat_to64_32(v):
    c = {k: x for k, x in v.items() if k != 'pad'}
    for t in TIMES + ('st_birthtimespec',):
        c[t] = narrow_pair(v[t])
    return c

def stat32_to64_64(c):
    v = dict(c, pad=b'')
    v['st_ino'] = unsigned(c['st_ino'], 32)  # zero-extended
    v['st_birthtimespec'] = c['st_mtimespec']  # pairs keep their (signed) values
    return v

def stat64_32_to64_64(c):
    return dict(c, pad=b'')

def statfs_to32(v):
    c = {'f_otype': 0, 'f_oflags': 0, 'f_bsize': signed(v['f_bsize'], 32),
         'f_iosize': v['f_iosize'], 'f_fsid': v['f_fsid'], 'f_owner': v['f_owner'],
         'f_type': signed(v['f_type'], 16), 'f_flags': signed(v['f_flags'], 32),
         'f_reserved1': signed(v['f_reserved'][5], 16),
         'f_reserved2': tuple(signed(x, 32) for x in v['f_reserved'][6:8]),
         'f_fstypename': cut_text(v['f_fstypename'], 14, 15),
         'f_mntonname': cut_text(v['f_mntonname'], 89, 90),
         'f_mntfromname': cut_text(v['f_mntfromname'], 89, 90),
         'f_reserved3': ZERO(1), 'f_reserved4': ZERO(16)}
    for n in COUNTS:
        c[n] = signed(v[n], 32)
    return c

def statfs_to64(c):
    reserved = [0] * 8
    reserved[5] = unsigned(c['f_reserved1'], 32)
    reserved[6], reserved[7] = (unsigned(x, 32) for x in c['f_reserved2'])
    v = {'f_bsize': unsigned(c['f_bsize'], 32), 'f_iosize': c['f_iosize'],
         'f_fsid': c['f_fsid'], 'f_owner': c['f_owner'], 'f_type': unsigned(c['f_type'], 32),
         'f_flags': unsigned(c['f_flags'], 32), 'f_fssubtype': 0, 'f_reserved': tuple(reserved),
         'f_fstypename': cut_text(c['f_fstypename'], 15, 16),
         'f_mntonname': cut_text(c['f_mntonname'], 90, 1024),
         'f_mntfromname': cut_text(c['f_mntfromname'], 90, 1024)}
    for n in COUNTS:
        v[n] = unsigned(c[n], 64)
    return v

# ---------------------------------------------------------------- client forms

FORMS = [(big, wide, ino) for big in (True, False) for wide in (True, False) for ino in (True, False)]

def tag(big, wide, ino):
    return '%s%di%d' % ('be' if big else 'le', 64 if wide else 32, 64 if ino else 32)

def emit(record, direction, form, given, expected):
    print(record, direction, tag(*form), given.hex(), expected.hex())

# Each entry: native layout, and for a form the client layout with its narrow/widen rules.
def catalog_form(wide, ino):
    return (CATALOG64, lambda v: v, lambda c: c) if wide else (CATALOG32, catalog_to32, catalog_to64)

def volume_form(wide, ino):
    return (VOLUME64, lambda v: v, lambda c: c) if wide else (VOLUME32, volume_to32, volume_to64)

def parms_form(wide, ino):
    return (PARMS64, lambda v: v, lambda c: c) if wide else (PARMS32, parms_to32, parms_to64)

def item_form(wide, ino):
    return (ITEM64, lambda v: v, lambda c: c) if wide else (ITEM32, item_to32, item_to64)

def stat_form(wide, ino):
    if not ino:
        return STAT32, stat_to32, stat32_to64_64
    if wide:
        return STAT64_64, lambda v: v, lambda c: c
    return STAT64_32, stat_to64_32, stat64_32_to64_64

def statfs_form(wide, ino):
    return (STATFS64, lambda v: v, lambda c: c) if ino else (STATFS32, statfs_to32, statfs_to64)

RECORDS = {
    'catalog': (CATALOG64, catalog_form),
    'volume': (VOLUME64, volume_form),
    'parms': (PARMS64, parms_form),
    'item': (ITEM64, item_form),
    'stat': (STAT64_64, stat_form),
    'statfs': (STATFS64, statfs_form),
    'fsspec': (FSSPEC, lambda w, i: (FSSPEC, lambda v: v, lambda c: c)),
    'catpos': (CATPOS, lambda w, i: (CATPOS, lambda v: v, lambda c: c)),
}

def native_sample(record):
    layout = RECORDS[record][0]
    v = random_values(layout)
    if record == 'volume':
        v['driverRefNum'] = signed(v['driverRefNum'], 16)  # a 16-bit reference number
    if record == 'stat':
        v['st_ino'] = (1 << 32) + 7 + (RNG.randrange(1, 1 << 20) << 33)
    if record == 'statfs':
        v['f_fstypename'] = text('ext4', 12) + rand_bytes(4)  # bytes after the terminator
        v['f_mntonname'] = text('/media/' + 'v' * 150, 1024)
        v['f_mntfromname'] = text('/dev/sdb1', 1024)
    return v

# Opaque words the agent fills with zero, and fields a narrow form always holds as zero.
ALWAYS_ZERO = {'fileSec', 'vMLocalHand', 'vMDeviceID', 'extension', 'iconFileName', 'kindID',
               'f_reserved3', 'f_reserved4'}

def client_sample(record, layout):
    """Values a client of this layout may send and get back unchanged."""
    c = random_values(layout)
    for name, fmt, kind in layout:
        if name in ALWAYS_ZERO:
            c[name] = bytes(struct.calcsize(fmt))
    if record == 'volume' and layout is VOLUME64:
        c['driverRefNum'] = signed(c['driverRefNum'], 16)
    if record == 'stat' and layout is STAT32:
        c['st_ino'] = 0x80000005  # top bit set: zero-extension shows
    if record == 'statfs':
        if layout is STATFS32:
            c['f_otype'] = c['f_oflags'] = 0
        else:
            c['f_fssubtype'] = 0
            c['f_reserved'] = (0,) * 5 + c['f_reserved'][5:]
        size = dict((n, struct.calcsize(f)) for n, f, _ in layout)
        c['f_fstypename'] = text('hfs', size['f_fstypename'])
        c['f_mntonname'] = text('/Volumes/' + 'w' * 60, size['f_mntonname'])
        c['f_mntfromname'] = text('/dev/disk2s1', size['f_mntfromname'])
    return c

def fixed_records():
    for record, (native_layout, form_of) in RECORDS.items():
        for form in FORMS:
            big, wide, ino = form
            client_layout, narrow, widen = form_of(wide, ino)
            v = native_sample(record)
            emit(record, 'out', form, pack(native_layout, v), pack(client_layout, narrow(v), big))
            if record == 'fsspec':
                continue
            c = client_sample(record, client_layout)
            emit(record, 'in', form, pack(client_layout, c, big), pack(native_layout, widen(c)))

# ---------------------------------------------------------------- names, blocks, mount info

def pack_name(length, units, big, inbound=False):
    """A 512-byte Unicode name as a client of this byte order sees it."""
    if not big:
        return struct.pack('<H255H', length, *units)
    n = signed(length, 16)
    swapped = min(n, 255) if n > 0 else 0
    return (struct.pack('>H', length) + struct.pack('>%dH' % swapped, *units[:swapped]) +
            struct.pack('<%dH' % (255 - swapped), *units[swapped:]))

def names():
    for form in FORMS:
        big = form[0]
        for length in (0, 7, 255, 300):
            units = [rand_int('H') for _ in range(255)]
            emit('name', 'out', form, struct.pack('<H255H', length, *units),
                 pack_name(length, units, big))
        for length in (1, 40, 255):
            units = [rand_int('H') for _ in range(255)]
            emit('name', 'in', form, pack_name(length, units, big),
                 struct.pack('<H255H', length, *units))

def blocks():
    for form in FORMS:
        big, wide, ino = form
        layout, narrow, _ = catalog_form(wide, ino)
        slots = [random_values(CATALOG64) for _ in range(16)]
        emit('catalogblock', 'out', form, b''.join(pack(CATALOG64, v) for v in slots),
             b''.join(pack(layout, narrow(v), big) for v in slots))
        lengths = [0, 1, 300] + [RNG.randrange(2, 256) for _ in range(13)]
        unit_sets = [[rand_int('H') for _ in range(255)] for _ in lengths]
        emit('nameblock', 'out', form,
             b''.join(struct.pack('<H255H', n, *u) for n, u in zip(lengths, unit_sets)),
             b''.join(pack_name(n, u, big) for n, u in zip(lengths, unit_sets)))

def mount_infos():
    for form in FORMS:
        big = form[0]
        for media in (b'afpm', b'nfsm'):
            body = rand_bytes(2) + b''.join(struct.pack('<H', rand_int('H')) for _ in range(10))
            tail = rand_bytes(12)
            media_word = int.from_bytes(media, 'big')
            flags = rand_int('H')
            length = 8 + len(body) + len(tail)
            native = struct.pack('<HIH', length, media_word, flags) + body + tail
            if not big:
                client = native
            else:
                client = struct.pack('>HIH', length, media_word, flags)
                if media == b'afpm':
                    words = struct.unpack('<10H', body[2:])
                    client += body[:2] + struct.pack('>10H', *words) + tail
                else:
                    client += body + tail
            emit('mountinfo', 'out', form, native, client)

def main():
    fixed_records()
    names()
    blocks()
    mount_infos()
    return 0

if __name__ == '__main__':
    sys.exit(main())
