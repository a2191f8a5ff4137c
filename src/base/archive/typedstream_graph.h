#pragma once
// The generic form of a sequential archive (the platform's "typedstream", streamer
// version 4): every object with its class chain and its typed groups, whatever its class.
// The reader produces it from bytes and the writer turns it back into bytes; mapping it to
// ha::Value is a separate step (sequential_archive.h), so objects of classes we do not
// know can still be walked.
#include <cstdint>
#include <string>
#include <vector>

namespace ha {

// One value of a typed group. `type` is the first character of its type encoding.
struct TsValue {
  char type = 0;
  // c C B s S i I l L q Q: the integer, two's complement for signed types.
  // f d: the bits of the double (floats are widened).
  // @: object index + 1, # class index + 1; 0 is nil.
  // [Nc] and [NC]: the element type ('c' or 'C').
  uint64_t bits = 0;
  // + % : and *: the string bytes (a nil string is `isNil`); [Nc] and [NC]: the bytes.
  std::string text;
  bool isNil = false;
  // Other arrays and structures: the elements or fields in order. (The type encodings of
  // values live in their group's encoding string.)
  std::vector<TsValue> elements;

  static TsValue integer(char type, int64_t v);
  static TsValue unsignedInteger(char type, uint64_t v);
  static TsValue real(char type, double v);
  static TsValue object(int32_t index);  // -1 is nil
  static TsValue unsharedString(std::string bytes);
  static TsValue cString(std::string bytes);
  static TsValue byteArray(std::string bytes, char elementType = 'c');  // "[Nc]"
  bool isByteArray() const { return type == '[' && bits != 0; }

  int64_t asSigned() const { return int64_t(bits); }
  double asDouble() const;
  int32_t objectIndex() const { return int32_t(bits) - 1; }  // -1 for nil
  int32_t classIndex() const { return int32_t(bits) - 1; }
};

// A type-encoding string and its values, in stream order.
struct TsGroup {
  std::string encoding;
  std::vector<TsValue> values;
};

struct TsClass {
  std::string name;
  int64_t version = 0;
  int32_t superclass = -1;  // index into TsGraph::classes; -1 for none (a root class)
};

struct TsObject {
  int32_t classIndex = -1;
  std::vector<TsGroup> groups;
};

struct TsGraph {
  bool bigEndian = false;  // read from a "typedstream" (big-endian) header
  int64_t systemVersion = 1000;
  std::vector<TsClass> classes;   // in order of appearance
  std::vector<TsObject> objects;  // in order of appearance (the order their numbers were given)
  std::vector<TsGroup> roots;     // the top-level typed groups

  const std::string& className(int32_t objectIndex) const;
  // The object's class and its superclasses, nearest first.
  std::vector<const TsClass*> classChain(int32_t objectIndex) const;
};

}  // namespace ha
