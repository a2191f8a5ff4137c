/*
 * Builds single graph values and looks up the classes of an object. The factories pack different
 * kinds of value into the same bits and text fields, with type telling how to read them back.
 * Lookups go from object index to class index to class and check both indexes.
 */
#include "base/archive/typedstream_graph.h"

#include <bit>

namespace ha {

TsValue TsValue::integer(char type, int64_t v) {
  TsValue t;
  t.type = type;
  t.bits = uint64_t(v);
  return t;
}

TsValue TsValue::unsignedInteger(char type, uint64_t v) {
  TsValue t;
  t.type = type;
  t.bits = v;
  return t;
}

TsValue TsValue::real(char type, double v) {
  TsValue t;
  t.type = type;
  t.bits = std::bit_cast<uint64_t>(v);
  return t;
}

TsValue TsValue::object(int32_t index) {
  TsValue t;
  t.type = '@';
  // Shifted by one so that nil is 0: index -1 is stored as 0, index 0 as 1.
  t.bits = uint64_t(index + 1);
  return t;
}

TsValue TsValue::unsharedString(std::string bytes) {
  TsValue t;
  t.type = '+';
  t.text = std::move(bytes);
  return t;
}

TsValue TsValue::cString(std::string bytes) {
  TsValue t;
  t.type = '*';
  t.text = std::move(bytes);
  return t;
}

TsValue TsValue::byteArray(std::string bytes, char elementType) {
  TsValue t;
  t.type = '[';
  // isByteArray() tests for this non-zero element type; arrays held in elements leave bits at 0.
  t.bits = uint64_t(uint8_t(elementType));
  t.text = std::move(bytes);
  return t;
}

double TsValue::asDouble() const { return std::bit_cast<double>(bits); }

const std::string& TsGraph::className(int32_t objectIndex) const {
  static const std::string none;
  if (objectIndex < 0 || size_t(objectIndex) >= objects.size()) return none;
  int32_t c = objects[objectIndex].classIndex;
  if (c < 0 || size_t(c) >= classes.size()) return none;
  return classes[c].name;
}

// The pointers go into classes and dangle once that vector reallocates.
std::vector<const TsClass*> TsGraph::classChain(int32_t objectIndex) const {
  std::vector<const TsClass*> chain;
  if (objectIndex < 0 || size_t(objectIndex) >= objects.size()) return chain;
  // The reader never lets a chain loop; the bound guards graphs built by hand.
  for (int32_t c = objects[objectIndex].classIndex;
       c >= 0 && size_t(c) < classes.size() && chain.size() <= classes.size(); c = classes[c].superclass)
    chain.push_back(&classes[c]);
  return chain;
}

}  // namespace ha
