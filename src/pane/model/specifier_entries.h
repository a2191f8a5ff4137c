#pragma once
// Small readers the volume specifier's parts share: a text entry of a dictionary the disk
// tool or the disk information gave ("" when missing or not text), and whether an
// optional text has content.
#include <optional>
#include <string>
#include <string_view>

#include "base/value.h"

namespace ha::pane {

inline std::string textEntry(const Value& dictionary, std::string_view key) {
  const Value* v = dictionary.find(key);
  return v && v->isString() ? v->stringValue() : std::string();
}

inline bool hasText(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace ha::pane
