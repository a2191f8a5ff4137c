/*
 * Turns a TsGraph into the bytes of a typed stream by walking its root groups in order and
 * recursing from groups to values to objects and classes. One Writer per call owns the output and
 * the numbering tables, and an item met again is replaced by an integer computed from those
 * tables. Shared strings have their own numbering, while objects, classes and C strings draw from
 * one common counter, so the order of emission is part of the format. A failure at any depth
 * travels up as false, and run() then returns nothing instead of the partial bytes.
 */
#include "base/archive/typedstream_writer.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "base/archive/typedstream_encoding.h"
#include "base/archive/typedstream_format.h"

namespace ha {

namespace {

using namespace typedstream;

// Serves a single run(): the numbering tables are not cleared afterwards and out_ is moved away.
// It keeps a reference to the graph, which must outlive it.
class Writer {
 public:
  explicit Writer(const TsGraph& g) : g_(g), objectNumber_(g.objects.size(), -1), classNumber_(g.classes.size(), -1) {}

  std::optional<Bytes> run() {
    // The 4 is the streamer version, and 11 is the number of letters in "streamtyped".
    out_ = {4, 11};
    out_.insert(out_.end(), kSignatureLittle, kSignatureLittle + kSignatureLength);
    writeInteger(kSystemVersion);
    for (const TsGroup& gr : g_.roots)
      if (!writeGroup(gr)) return std::nullopt;
    return std::move(out_);
  }

  const std::string& error() const { return error_; }

 private:
  bool failed(std::string why) {
    // The first reason is kept, so the innermost failure is the one reported.
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  void byte(int v) { out_.push_back(uint8_t(v)); }

  // The size of T decides how many bytes go out, so callers cast to the exact width first.
  template <typename T>
  void ordered(T v) {  // little-endian host, little-endian stream
    uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof v);
    out_.insert(out_.end(), b, b + sizeof b);
  }

  // OPEN POINT (no document here settles it): the head of an integer wider than 32 bits.
  // We write the next free tag, 0x87, followed by the eight bytes in stream order; the
  // reader's readWideInteger() accepts it for every integer type (and for whole
  // floating-point values). Golden bytes from a real client may replace this form.
  void writeWideInteger(int64_t v) {
    byte(kTagInteger8);
    ordered(v);
  }

  void writeInteger(int64_t v) {
    // Values below kFirstReference need a wider form even when they fit a signed byte. For
    // example, 200 exceeds 127 and goes as the two-byte tag followed by C8 00.
    if (v >= kFirstReference && v <= 127) {
      byte(int8_t(v));
    } else if (v >= INT16_MIN && v <= INT16_MAX) {
      byte(kTagInteger2);
      ordered(int16_t(v));
    } else if (v >= INT32_MIN && v <= INT32_MAX) {
      byte(kTagInteger4);
      ordered(int32_t(v));
    } else {
      writeWideInteger(v);
    }
  }

  // Unsigned types take the forms by their unsigned value, so a reader of the unsigned type
  // gets the value back without sign extension.
  void writeUnsigned(uint64_t v) {
    // The limits are the unsigned ones: 40000 still takes the two-byte form, as 40 9C, where
    // writeInteger() would need four bytes.
    if (v <= 127) {
      byte(int8_t(v));
    } else if (v <= UINT16_MAX) {
      byte(kTagInteger2);
      ordered(uint16_t(v));
    } else if (v <= UINT32_MAX) {
      byte(kTagInteger4);
      ordered(uint32_t(v));
    } else {
      writeWideInteger(int64_t(v));
    }
  }

  void writeUnshared(const std::string& s) {
    writeInteger(int64_t(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }

  void writeShared(const std::string& s) {
    // A string already seen becomes its zero-based number shifted by kFirstReference; the same
    // shift is used for objects, classes and C strings.
    auto it = shared_.find(s);
    if (it != shared_.end()) {
      writeInteger(it->second + kFirstReference);
      return;
    }
    byte(kTagNew);
    writeUnshared(s);
    // The size is evaluated before the insertion, so the first string gets number 0.
    shared_.emplace(s, int64_t(shared_.size()));
  }

  bool writeClass(int32_t c) {
    // A chain is a list: each new class is followed by its superclass.
    for (;;) {
      // A negative index ends the chain with a nil tag. A chain can also end early, at a class
      // that already has a number.
      if (c < 0) {
        byte(kTagNil);
        return true;
      }
      if (size_t(c) >= g_.classes.size()) return failed("class out of range");
      if (classNumber_[c] >= 0) {
        writeInteger(classNumber_[c] + kFirstReference);
        return true;
      }
      if (classNumber_[c] == -2) return failed("class chain loops");
      classNumber_[c] = -2;
      byte(kTagNew);
      writeShared(g_.classes[c].name);
      writeInteger(g_.classes[c].version);
      // The number is taken before the superclass is visited, so a new subclass numbers lower than
      // its new superclass.
      classNumber_[c] = nextNumber_++;
      c = g_.classes[c].superclass;
    }
  }

  bool writeObject(int32_t i) {
    if (i < 0) {
      byte(kTagNil);
      return true;
    }
    if (size_t(i) >= g_.objects.size()) return failed("object out of range");
    if (objectNumber_[i] >= 0) {
      writeInteger(objectNumber_[i] + kFirstReference);
      return true;
    }
    if (objectNumber_[i] == -2) return failed("object contains itself");
    byte(kTagNew);
    // The object takes its number before its class and contents take theirs. If the first object
    // has a new class with one new superclass, they become 0, 1 and 2.
    int64_t number = nextNumber_++;
    // The mark turns a path from the object back to itself into an error instead of endless
    // recursion; the number is stored once the object is complete.
    objectNumber_[i] = -2;
    if (!writeClass(g_.objects[i].classIndex)) return false;
    for (const TsGroup& gr : g_.objects[i].groups)
      if (!writeGroup(gr)) return false;
    byte(kTagEndOfObject);
    objectNumber_[i] = number;
    return true;
  }

  void writeCString(const TsValue& v) {
    if (v.isNil) {
      byte(kTagNil);
      return;
    }
    // C strings are numbered on two levels. A text already used as a type encoding or class name
    // still gets a new number here, but its characters go out as a shared string reference.
    auto it = cstrings_.find(v.text);
    if (it != cstrings_.end()) {
      writeInteger(it->second + kFirstReference);
      return;
    }
    byte(kTagNew);
    writeShared(v.text);
    cstrings_.emplace(v.text, nextNumber_++);
  }

  void writeReal(char t, double d) {
    // Whole values go as integers, as the platform's writer does; -0.0 keeps its sign.
    if (std::isfinite(d) && d == std::trunc(d) && d >= INT32_MIN && d <= INT32_MAX && !(d == 0 && std::signbit(d))) {
      writeInteger(int64_t(d));
      return;
    }
    byte(kTagFloat);
    // Both widths follow the same tag, so a reader has to take four or eight bytes according to
    // the type encoding.
    if (t == 'f')
      ordered(float(d));
    else
      ordered(d);
  }

  bool writeValue(std::string_view enc, const TsValue& v) {
    // The encoding must not be empty.
    char t = enc[0];
    if (t != v.type) return failed("value does not match its type encoding");
    switch (t) {
      case 'c':
      case 'C':
      case 'B':
        // One raw byte without a tag or wider form, even when it equals a tag value; the type
        // encoding tells a reader how to take it.
        byte(int(v.bits & 0xFF));
        return true;
      case 's':
      case 'i':
      case 'l':
      case 'q':
        writeInteger(v.asSigned());
        return true;
      case 'S':
      case 'I':
      case 'L':
      case 'Q':
        writeUnsigned(v.bits);
        return true;
      case 'f':
      case 'd':
        writeReal(t, v.asDouble());
        return true;
      case '@':
        return writeObject(v.objectIndex());
      case '#':
        return writeClass(v.classIndex());
      case '*':
        writeCString(v);
        return true;
      case '+':
        if (v.isNil)
          byte(kTagNil);
        else
          writeUnshared(v.text);
        return true;
      case '%':
      case ':':
        if (v.isNil)
          byte(kTagNil);
        else
          writeShared(v.text);
        return true;
      case '[': {
        auto a = parseArrayEncoding(enc);
        if (!a) return failed("bad array type");
        // A byte array keeps its contents in text and is copied in one piece, with no per-element
        // encoding.
        if (v.isByteArray()) {
          if (v.text.size() != a->count) return failed("byte array length differs from its type");
          out_.insert(out_.end(), v.text.begin(), v.text.end());
          return true;
        }
        if (v.elements.size() != a->count) return failed("array length differs from its type");
        // Elements follow one another without a count or separator, so the length must agree with
        // the one in the type encoding.
        for (const TsValue& e : v.elements)
          if (!writeValue(a->element, e)) return false;
        return true;
      }
      case '{': {
        auto f = parseStructEncoding(enc);
        if (!f || f->size() != v.elements.size()) return failed("structure differs from its type");
        for (size_t k = 0; k < f->size(); ++k)
          if (!writeValue((*f)[k], v.elements[k])) return false;
        return true;
      }
    }
    return failed("unsupported value type");
  }

  bool writeGroup(const TsGroup& gr) {
    // The encoding must split into one type per value, which is checked before the group writes
    // anything.
    auto types = splitTypeEncodings(gr.encoding);
    if (!types || types->size() != gr.values.size()) return failed("group values differ from its types");
    writeShared(gr.encoding);
    for (size_t k = 0; k < types->size(); ++k)
      if (!writeValue((*types)[k], gr.values[k])) return false;
    return true;
  }

  const TsGraph& g_;
  Bytes out_;
  // The values here are positions in order of first appearance, whereas those in cstrings_ come
  // from nextNumber_.
  std::map<std::string, int64_t, std::less<>> shared_;
  std::map<std::string, int64_t, std::less<>> cstrings_;
  std::vector<int64_t> objectNumber_;  // -1 not yet written, -2 being written
  std::vector<int64_t> classNumber_;
  int64_t nextNumber_ = 0;
  std::string error_;
};

}  // namespace

std::optional<Bytes> writeTypedStream(const TsGraph& graph, std::string* error) {
  Writer w(graph);
  auto out = w.run();
  if (!out && error) *error = w.error();
  return out;
}

}  // namespace ha
