// Reads sequential archives with the independent npm reader node-typedstream and prints
// one canonical JSON line per file, for the C++ test to compare with what it archived.
// Usage: node typedstream_crosscheck.js <node_modules dir> <file>...
'use strict';
const fs = require('fs');
const path = require('path');
const ts = require(path.join(process.argv[2], 'node-typedstream'));
const { TypedStreamReader, Unarchiver } = ts;

// Known faults of the reader, mended here so that it can check structure:
// its four-byte integer form reads only two bytes,
const readInteger = TypedStreamReader.prototype.readInteger;
TypedStreamReader.prototype.readInteger = function (signed, head) {
  head = this.readHeadByte(head);
  if (head === -126) {
    const b = this.readExact(4);
    if (this.byteOrder === 'BE') return signed ? b.readInt32BE() : b.readUInt32BE();
    return signed ? b.readInt32LE() : b.readUInt32LE();
  }
  return readInteger.call(this, signed, head);
};
// and it reads doubles in the opposite byte order.
TypedStreamReader.prototype.readDouble = function (head) {
  head = this.readHeadByte(head);
  if (head === -125) {
    const b = this.readExact(8);
    return this.byteOrder === 'BE' ? b.readDoubleBE() : b.readDoubleLE();
  }
  return this.readInteger(true, head);
};

function chain(clazz) {
  const names = [];
  for (let c = clazz; c; c = c.superclass) names.push(`${c.name}/${c.version}`);
  return names;
}

function canon(o) {
  if (o === undefined || o === null) return null;
  if (typeof o === 'number') return o;
  if (Buffer.isBuffer(o)) return { bytes: o.toString('hex') };
  const cls = o.constructor.name;
  if (o instanceof ts.NSString) return { class: cls, s: o.string };
  if (o instanceof ts.NSNumber) return { class: cls, t: o.typeEncoding.toString(), n: o.value };
  if (o instanceof ts.NSData) return { class: cls, data: Buffer.from(o.data).toString('hex') };
  // The reader's own date conversion is a month off: take the raw seconds since 2001.
  if (o instanceof ts.NSDate) return { class: cls, date: o.absoluteReferenceDateOffset };
  if (o instanceof ts.NSArray) return { class: cls, a: o.elements.map(canon) };
  if (o instanceof ts.NSDictionary) return { class: cls, d: [...o.contents.entries()].map(([k, v]) => [canon(k), canon(v)]) };
  if (o.clazz) return { class: chain(o.clazz), groups: o.contents.map((g) => g.values.map(canon)) };
  throw new Error(`unexpected ${cls}`);
}

for (const file of process.argv.slice(3)) {
  try {
    const root = Unarchiver.open(fs.readFileSync(file)).decodeSingleRoot();
    console.log(JSON.stringify(canon(root)));
  } catch (e) {
    console.log(JSON.stringify({ error: String(e) }));
  }
}
