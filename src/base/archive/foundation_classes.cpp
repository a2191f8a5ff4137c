/*
 * Holds a fixed table of Foundation class names with their versions and superclasses, and answers
 * lookups on it by linear search. The chain function follows superclass names through that same
 * search, and the mapping from value types supplies the names that both archive builders start a
 * chain from.
 */
#include "base/archive/foundation_classes.h"

namespace ha {

namespace {

// Each superclass named here needs a row of its own, or a chain through it would stop short of
// NSObject. findFoundationClass() hands out pointers into this array, which stay valid for the
// whole run.
constexpr FoundationClass kClasses[] = {
    {"NSObject", 0, ""},
    {"NSString", 1, "NSObject"},
    {"NSMutableString", 1, "NSString"},
    {"NSValue", 0, "NSObject"},
    {"NSNumber", 0, "NSValue"},
    {"NSData", 0, "NSObject"},
    {"NSMutableData", 0, "NSData"},
    {"NSDate", 0, "NSObject"},
    {"NSArray", 0, "NSObject"},
    {"NSMutableArray", 0, "NSArray"},
    {"NSDictionary", 0, "NSObject"},
    {"NSMutableDictionary", 0, "NSDictionary"},
    {"NSURL", 0, "NSObject"},
    {"NSNull", 0, "NSObject"},
};

}  // namespace

const FoundationClass* findFoundationClass(std::string_view name) {
  for (const FoundationClass& c : kClasses)
    if (c.name == name) return &c;
  return nullptr;
}

bool isBuiltInArchiveClass(std::string_view name) { return findFoundationClass(name) != nullptr; }

// For "NSMutableString" the loop yields NSMutableString 1, NSString 1, NSObject 0; a name outside
// the table yields an empty chain.
std::vector<ArchiveClassName> foundationClassChain(std::string_view name) {
  std::vector<ArchiveClassName> chain;
  for (const FoundationClass* c = findFoundationClass(name); c; c = findFoundationClass(c->superclass)) {
    chain.push_back({std::string(c->name), c->version});
    if (c->superclass.empty()) break;
  }
  return chain;
}

std::string_view foundationClassFor(ValueType type) {
  switch (type) {
    case ValueType::Null:
      return "NSNull";
    case ValueType::Boolean:
    case ValueType::Integer:
    case ValueType::Real:
      return "NSNumber";
    case ValueType::String:
      return "NSString";
    case ValueType::Data:
      return "NSData";
    case ValueType::Date:
      return "NSDate";
    case ValueType::Array:
      return "NSMutableArray";
    case ValueType::Dictionary:
      return "NSMutableDictionary";
    case ValueType::URL:
      return "NSURL";
    case ValueType::Object:
    case ValueType::UID:
      return "";
  }
  return "";
}

}  // namespace ha
