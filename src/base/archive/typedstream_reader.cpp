/*
 * Decodes the archive bytes into a TsGraph by recursive descent. After the header, run() reads
 * top-level groups until the input ends; a group names its value types, and readValue dispatches
 * on them, coming back to readGroup for the contents of objects. Many items start with a head byte
 * that holds a small integer, a tag or a reference number, so the caller often reads the head and
 * passes it on. References resolve through tables filled in stream order, which means that items
 * must be registered exactly when they are met. The first failure ends the whole read.
 */
#include "base/archive/typedstream_reader.h"

#include <cstring>
#include <limits>

#include "base/archive/typedstream_encoding.h"
#include "base/archive/typedstream_format.h"

namespace ha {

namespace {

using namespace typedstream;

// Holds the read position, the graph being built and the reference tables. An instance serves one
// run(), which moves the graph out at the end.
class Reader : public ArchiveDecodeState {
 public:
  Reader(std::span<const uint8_t> in, const ArchiveLimits& limits)
      : ArchiveDecodeState(limits, in.size()), p_(in.data()), end_(in.data() + in.size()), limits_(limits) {}

  std::optional<TsGraph> run() {
    if (!readHeader()) return std::nullopt;
    while (p_ < end_) {
      TsGroup g;
      int8_t head;
      // The head is read here because readGroup expects it from its caller; readObject needs that
      // split to test for the end tag first.
      if (!readHead(head) || !readGroup(head, g)) return std::nullopt;
      graph_.roots.push_back(std::move(g));
    }
    if (graph_.roots.empty()) return fail("archive holds no value");
    return std::move(graph_);
  }

 private:
  enum class Kind : uint8_t { Object, Class, CString };
  // One numbering covers objects, classes and C strings, so an entry records which vector its
  // index belongs to.
  struct Entry {
    Kind kind;
    bool complete;
    int32_t index;  // into graph_.objects, graph_.classes or cstrings_
  };

  // Lets the bool parsing methods record an error and return false in one statement.
  bool failed(std::string why) {
    fail(std::move(why));
    return false;
  }

  size_t left() const { return size_t(end_ - p_); }

  bool readBytes(void* out, size_t n) {
    // Comparing with the bytes left, instead of computing p_ + n, avoids forming a pointer past
    // the end for a huge n.
    if (n > left()) return failed("archive ends early");
    std::memcpy(out, p_, n);
    p_ += n;
    return true;
  }

  bool readHead(int8_t& head) { return readBytes(&head, 1); }

  template <typename T>
  bool readOrdered(T& v) {
    uint8_t b[sizeof(T)];
    if (!readBytes(b, sizeof b)) return false;
    uint64_t u = 0;
    for (size_t i = 0; i < sizeof b; ++i) {
      // Bytes 01 02 read as a 16-bit value give 0x0201 = 513 in a little-endian stream and 0x0102
      // = 258 in a big-endian one.
      size_t shift = graph_.bigEndian ? 8 * (sizeof b - 1 - i) : 8 * i;
      u |= uint64_t(b[i]) << shift;
    }
    std::memcpy(&v, &u, sizeof v);  // little-endian host
    return true;
  }

  // An integer after its head byte; `isUnsigned` reads the multi-byte forms (and a
  // literal head) without sign extension.
  bool readInteger(int8_t head, bool isUnsigned, uint64_t& out) {
    // Head 0xFF is -1 signed and 255 unsigned. A value such as 144 (0x90) falls in the tag range,
    // so it has to come as 81 90 00 in a little-endian stream.
    if (!isTag(head)) {
      out = isUnsigned ? uint64_t(uint8_t(head)) : uint64_t(int64_t(head));
      return true;
    }
    if (head == kTagInteger2) {
      int16_t v;
      if (!readOrdered(v)) return false;
      out = isUnsigned ? uint64_t(uint16_t(v)) : uint64_t(int64_t(v));
      return true;
    }
    if (head == kTagInteger4) {
      int32_t v;
      if (!readOrdered(v)) return false;
      out = isUnsigned ? uint64_t(uint32_t(v)) : uint64_t(int64_t(v));
      return true;
    }
    if (head == kTagInteger8) return readWideInteger(out);
    return failed("unexpected tag where an integer belongs");
  }

  // OPEN POINT (no document here settles it): the head of an integer wider than 32 bits.
  // Our choice is the next free tag, 0x87, followed by eight bytes in stream order; it is
  // written only by the writer's writeWideInteger() and read only here.
  bool readWideInteger(uint64_t& out) {
    int64_t v;
    if (!readOrdered(v)) return false;
    out = uint64_t(v);
    return true;
  }

  bool readHeader() {
    int8_t version, length;
    if (!readHead(version) || !readHead(length)) return false;
    if (version != kStreamerVersion) return failed("not a streamer version 4 archive");
    if (length != kSignatureLength) return failed("bad archive signature");
    char sig[kSignatureLength];
    if (!readBytes(sig, sizeof sig)) return false;
    // The signature settles the byte order, so it must be read before the system version, the
    // first number that may take several bytes.
    if (std::memcmp(sig, kSignatureLittle, sizeof sig) == 0)
      graph_.bigEndian = false;
    else if (std::memcmp(sig, kSignatureBig, sizeof sig) == 0)
      graph_.bigEndian = true;
    else
      return failed("bad archive signature");
    int8_t head;
    uint64_t system;
    if (!readHead(head) || !readInteger(head, false, system)) return false;
    graph_.systemVersion = int64_t(system);
    return true;
  }

  // A reference number after its head: the table index it names.
  bool readReference(int8_t head, size_t tableSize, size_t& index) {
    uint64_t v;
    if (!readInteger(head, false, v)) return false;
    // Head 0x92 is -110 and names index 0; 0x7F is 127 and names index 237. Index 238 is stored as
    // 128, which needs the two-byte form.
    int64_t n = int64_t(v) - kFirstReference;
    if (n < 0 || uint64_t(n) >= tableSize) return failed("reference to nothing");
    index = size_t(n);
    return true;
  }

  bool readUnshared(int8_t head, std::string& out, bool& nil) {
    nil = head == kTagNil;
    if (nil) return true;
    uint64_t n;
    if (!readInteger(head, true, n)) return false;
    // The length may be any 64-bit number, so it is checked before it is used for a copy or a
    // pointer step. Length 0 gives an empty string, which differs from nil.
    if (n > left()) return failed("string longer than the archive");
    if (!charge(n)) return false;
    out.assign(reinterpret_cast<const char*>(p_), size_t(n));
    p_ += n;
    return true;
  }

  // A new string is stored in full and takes the next number in shared_; later uses give only that
  // number. 84 01 40 defines "@" as the first one, and a later 92 repeats it.
  bool readShared(int8_t head, std::string& out, bool& nil) {
    nil = head == kTagNil;
    if (nil) return true;
    if (head == kTagNew) {
      int8_t h;
      bool innerNil;
      if (!readHead(h) || !readUnshared(h, out, innerNil)) return false;
      if (innerNil) return failed("nil shared string");
      if (!charge(out.size() + sizeof(std::string))) return false;
      shared_.push_back(out);
      return true;
    }
    size_t i = 0;
    if (!readReference(head, shared_.size(), i)) return false;
    // A reference of one byte can copy a long string, so the copy is charged too, not just the
    // first appearance.
    if (!charge(shared_[i].size())) return false;
    out = shared_[i];
    return true;
  }

  bool readSharedNonNil(std::string& out) {
    int8_t head;
    bool nil;
    if (!readHead(head) || !readShared(head, out, nil)) return false;
    if (nil) return failed("nil where a name belongs");
    return true;
  }

  // The number of an item is its position in table_, so the order of these calls has to match the
  // stream.
  int32_t addEntry(Kind kind, int32_t index, bool complete) {
    table_.push_back({kind, complete, index});
    return int32_t(table_.size() - 1);
  }

  bool readTableReference(int8_t head, Kind kind, int32_t& index) {
    size_t i = 0;
    if (!readReference(head, table_.size(), i)) return false;
    const Entry& e = table_[i];
    if (e.kind != kind) return failed("reference to the wrong kind of item");
    // This keeps object references and superclass links free of loops: an object cannot refer to
    // itself or to an object that encloses it.
    if (!e.complete) return failed("reference to an item still being read");
    index = e.index;
    return true;
  }

  // A class and its superclasses up to nil or an earlier class. Each new class is
  // numbered before its superclass and becomes referable once the chain is complete.
  bool readClass(int8_t head, int32_t& classIndex) {
    std::vector<size_t> pending;  // table entries of this chain
    int32_t* link = &classIndex;
    // The previous class is kept as an index, not a pointer, because push_back may move
    // graph_.classes. With no previous class, the index goes to the caller through link.
    int32_t linkOwner = -1;
    while (head == kTagNew) {
      if (pending.size() >= limits_.maxDepth) return failed("class chain too long");
      TsClass c;
      int8_t h;
      uint64_t version;
      if (!readSharedNonNil(c.name) || !readHead(h) || !readInteger(h, false, version)) return false;
      c.version = int64_t(version);
      if (!charge(sizeof(TsClass) + c.name.size())) return false;
      int32_t idx = int32_t(graph_.classes.size());
      graph_.classes.push_back(std::move(c));
      pending.push_back(table_.size());
      addEntry(Kind::Class, idx, false);
      if (linkOwner >= 0)
        graph_.classes[linkOwner].superclass = idx;
      else
        *link = idx;
      linkOwner = idx;
      if (!readHead(head)) return false;
    }
    // Nil leaves -1, which marks a root class. If the loop never ran, last is itself the answer:
    // an earlier class, or -1 for a nil class.
    int32_t last = -1;
    if (head != kTagNil && !readTableReference(head, Kind::Class, last)) return false;
    if (linkOwner >= 0)
      graph_.classes[linkOwner].superclass = last;
    else
      *link = last;
    // Completing the entries only now means a class cannot name itself or one of its subclasses as
    // its superclass.
    for (size_t e : pending) table_[e].complete = true;
    return true;
  }

  // Handles nil, a reference to a finished object, or a new object: its class, then groups up to
  // the end tag.
  bool readObject(int8_t head, TsValue& v, uint32_t depth) {
    v.type = '@';
    if (head == kTagNil) {
      v.bits = 0;
      return true;
    }
    if (head != kTagNew) {
      int32_t idx = -1;
      if (!readTableReference(head, Kind::Object, idx)) return false;
      v.bits = uint64_t(idx + 1);
      return true;
    }
    if (depth >= limits_.maxDepth) return failed("objects nested too deeply");
    if (!charge(sizeof(TsObject))) return false;
    // The slot and the number are taken before the class and contents are read, so the classes and
    // objects inside get later numbers.
    int32_t idx = int32_t(graph_.objects.size());
    graph_.objects.emplace_back();
    size_t entry = size_t(addEntry(Kind::Object, idx, false));
    // Filled as a local because nested objects grow graph_.objects, which would invalidate a
    // reference into it.
    TsObject obj;
    int8_t h;
    if (!readHead(h) || !readClass(h, obj.classIndex)) return false;
    if (obj.classIndex < 0) return failed("object without a class");
    for (;;) {
      if (!readHead(h)) return false;
      if (h == kTagEndOfObject) break;
      TsGroup g;
      if (!readGroup(h, g, depth + 1)) return false;
      obj.groups.push_back(std::move(g));
    }
    graph_.objects[idx] = std::move(obj);
    table_[entry].complete = true;
    v.bits = uint64_t(idx + 1);
    return true;
  }

  bool readCString(int8_t head, TsValue& v) {
    v.type = '*';
    v.isNil = head == kTagNil;
    if (v.isNil) return true;
    if (head == kTagNew) {
      // The text comes through the shared strings, while the C string also gets its own number in
      // table_. It contains no other items, so it is complete at once.
      if (!readSharedNonNil(v.text)) return false;
      if (!charge(v.text.size() + sizeof(std::string))) return false;
      cstrings_.push_back(v.text);
      addEntry(Kind::CString, int32_t(cstrings_.size() - 1), true);
      return true;
    }
    int32_t idx = -1;
    if (!readTableReference(head, Kind::CString, idx)) return false;
    if (!charge(cstrings_[idx].size())) return false;
    v.text = cstrings_[idx];
    return true;
  }

  bool readIntegerValue(char t, TsValue& v) {
    v.type = t;
    // Byte 0x84 is therefore the value -124 for 'c' and 132 for 'C', not the tag for a new item.
    if (t == 'c' || t == 'C' || t == 'B') {  // chars are one raw byte, never a head
      uint8_t b;
      if (!readBytes(&b, 1)) return false;
      v.bits = t == 'c' ? uint64_t(int64_t(int8_t(b))) : b;
      return true;
    }
    int8_t head;
    bool isUnsigned = isUnsignedType(t);
    if (!readHead(head) || !readInteger(head, isUnsigned, v.bits)) return false;
    if (t == 'q' || t == 'Q') return true;
    // The head form does not depend on the declared type, so the range is checked afterwards: an
    // 's' holding 70000 in the four-byte form is refused. 'l' and 'L' are held to 32 bits as well.
    int64_t s = int64_t(v.bits);
    bool fits;
    if (t == 's')
      fits = s >= INT16_MIN && s <= INT16_MAX;
    else if (t == 'S')
      fits = v.bits <= UINT16_MAX;
    else if (isUnsigned)
      fits = v.bits <= UINT32_MAX;
    else
      fits = s >= INT32_MIN && s <= INT32_MAX;
    return fits || failed("integer too wide for its type");
  }

  bool readReal(char t, TsValue& v) {
    v.type = t;
    int8_t head;
    if (!readHead(head)) return false;
    double d;
    if (head == kTagFloat) {
      if (t == 'f') {
        float f;
        if (!readOrdered(f)) return false;
        d = f;
      } else if (!readOrdered(d)) {
        return false;
      }
    } else {
      // Whole values are written as integers.
      uint64_t i;
      // Read as signed for both types: head 05 gives 5.0 and FD gives -3.0.
      if (!readInteger(head, false, i)) return false;
      d = double(int64_t(i));
    }
    v = TsValue::real(t, d);
    return true;
  }

  bool readArray(std::string_view enc, TsValue& v, uint32_t depth) {
    auto a = parseArrayEncoding(enc);
    if (!a) return failed("bad array type");
    v.type = '[';
    // Every element takes at least one byte, so a count beyond the bytes left is a lie.
    if (a->count > left()) return failed("array longer than the archive");
    // Byte arrays are copied in one block without a TsValue per element; "[5c]" takes exactly five
    // bytes and no heads.
    if (a->element == "c" || a->element == "C") {
      if (!charge(a->count)) return false;
      v.bits = uint8_t(a->element[0]);
      v.text.assign(reinterpret_cast<const char*>(p_), size_t(a->count));
      p_ += a->count;
      return true;
    }
    if (depth >= limits_.maxDepth) return failed("values nested too deeply");
    if (!charge(a->count * sizeof(TsValue))) return false;
    // Sized once before the loop, so the reference to the current element stays valid while nested
    // values are read.
    v.elements.resize(size_t(a->count));
    for (TsValue& e : v.elements)
      if (!readValue(a->element, e, depth + 1)) return false;
    return true;
  }

  // A structure has no head of its own; its fields follow directly. For "{name=ii}" the bytes 03
  // 04 give the fields 3 and 4.
  bool readStruct(std::string_view enc, TsValue& v, uint32_t depth) {
    auto fields = parseStructEncoding(enc);
    if (!fields) return failed("bad structure type");
    if (depth >= limits_.maxDepth) return failed("values nested too deeply");
    v.type = '{';
    if (!charge(fields->size() * sizeof(TsValue))) return false;
    v.elements.resize(fields->size());
    for (size_t i = 0; i < fields->size(); ++i)
      if (!readValue((*fields)[i], v.elements[i], depth + 1)) return false;
    return true;
  }

  // Expects a non-empty encoding. The types handled before the switch fetch their own heads, or
  // have none; the others start with one head byte, read here.
  bool readValue(std::string_view enc, TsValue& v, uint32_t depth) {
    char t = enc[0];
    if (isIntegerType(t)) return readIntegerValue(t, v);
    if (t == 'f' || t == 'd') return readReal(t, v);
    if (t == '[') return readArray(enc, v, depth);
    if (t == '{') return readStruct(enc, v, depth);
    int8_t head;
    if (!readHead(head)) return false;
    v.type = t;
    switch (t) {
      case '@':
        return readObject(head, v, depth);
      case '#': {
        int32_t c = -1;
        if (!readClass(head, c)) return false;
        // Uses the same shift as objects: 0 is nil, and class index 0 is stored as 1.
        v.bits = uint64_t(c + 1);
        return true;
      }
      case '*':
        return readCString(head, v);
      case '+':
        return readUnshared(head, v.text, v.isNil);
      case '%':
      case ':':
        return readShared(head, v.text, v.isNil);
    }
    return failed("unsupported value type");
  }

  bool readGroup(int8_t head, TsGroup& g, uint32_t depth = 0) {
    bool nil;
    if (!readShared(head, g.encoding, nil)) return false;
    if (nil) return failed("nil type encoding");
    // These views point into g.encoding, which must stay unchanged until the values are read.
    auto types = splitTypeEncodings(g.encoding);
    if (!types) return failed("unsupported type encoding");
    // Each type needs at least one byte of input, so this refuses a long encoding with too little
    // data before the values are allocated.
    if (types->size() > left()) return failed("group longer than the archive");
    if (!charge(sizeof(TsGroup) + g.encoding.size() + types->size() * sizeof(TsValue))) return false;
    g.values.resize(types->size());
    for (size_t i = 0; i < types->size(); ++i)
      if (!readValue((*types)[i], g.values[i], depth)) return false;
    return true;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  // Only a reference, so the caller's limits must outlive the reader.
  const ArchiveLimits& limits_;
  TsGraph graph_;
  // Numbered separately from table_: index 0 here and index 0 there are different items.
  std::vector<std::string> shared_;
  std::vector<std::string> cstrings_;
  std::vector<Entry> table_;
};

}  // namespace

std::optional<TsGraph> readTypedStream(std::span<const uint8_t> bytes, std::string* error,
                                       const ArchiveLimits& limits) {
  Reader r(bytes, limits);
  auto g = r.run();
  // The error text is written only on failure; after success the caller's string keeps its old
  // contents.
  if (!g && error) *error = r.error();
  return g;
}

}  // namespace ha
