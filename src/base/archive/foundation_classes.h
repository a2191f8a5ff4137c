#pragma once
// The Foundation classes both archive codecs know, with the versions and superclasses the
// sequential archive names, and which class each kind of value is written as.
#include <string_view>
#include <vector>

#include "base/archive/archive_registry.h"
#include "base/value.h"

namespace ha {

struct FoundationClass {
  std::string_view name;
  int version;
  std::string_view superclass;  // empty for NSObject
};

const FoundationClass* findFoundationClass(std::string_view name);

// The class and its superclasses, nearest first, ending with NSObject.
std::vector<ArchiveClassName> foundationClassChain(std::string_view name);

// The class a value is written as: the mutable containers, as the platform's results are
// (a ResultSet is an NSMutableDictionary). Empty for objects and UIDs.
std::string_view foundationClassFor(ValueType type);

}  // namespace ha
