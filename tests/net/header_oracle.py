"""Independent codec of the 64-byte datagram header for the tests: struct '<16I'.

  header_oracle.py pack F0 F1 ... F10   -> hex of the 64 bytes (fields in header order:
      headerChecksum headerSize flags totalLength creator type transactionID dataChecksum
      dataFormat errCode auxData; four-character codes (auxData too) as text, errCode signed)
  header_oracle.py unpack HEX            -> the eleven fields, one per line, codes as text
"""
import struct
import sys

CODES = {4, 5, 8, 10}  # creator, type, data format, command code


def code_word(text):
    return int.from_bytes(text.encode('latin-1'), 'big')


def word_code(word):
    return word.to_bytes(4, 'big').decode('latin-1')


def main():
    if sys.argv[1] == 'pack':
        fields = sys.argv[2:13]
        words = []
        for i, f in enumerate(fields):
            if i in CODES:
                words.append(code_word(f))
            elif i == 9:
                words.append(int(f) & 0xFFFFFFFF)
            else:
                words.append(int(f))
        print(struct.pack('<16I', *(words + [0] * 5)).hex())
    else:
        words = struct.unpack('<16I', bytes.fromhex(sys.argv[2]))
        for i, w in enumerate(words[:11]):
            if i in CODES:
                print(word_code(w))
            elif i == 9:
                print(struct.unpack('<i', struct.pack('<I', w))[0])
            else:
                print(w)


main()
