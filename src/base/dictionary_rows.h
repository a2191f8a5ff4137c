#pragma once
// An array of dictionaries held in a compact form of its own, for replies of tens of
// thousands of entries: an array value made of it (Value::arrayOfRows) is written as a
// binary property list straight from the rows, and its elements are made into dictionary
// values only when something asks for them (once; the rows never change). Either way the
// value is the array of the dictionaries the rows describe.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/value.h"

namespace ha {

class DictionaryRows {
 public:
  // One key of a row and its value: data, a string, a boolean, or a value of any type.
  struct Field {
    enum class Kind : uint8_t { Data, Text, Boolean, Other };
    std::string_view key;
    Kind kind = Kind::Other;
    std::span<const uint8_t> data;  // Data
    std::string_view text;          // Text
    bool flag = false;              // Boolean
    const Value* value = nullptr;   // Other
    Value toValue() const;
  };

  virtual ~DictionaryRows() = default;
  virtual size_t count() const = 0;
  // Row `i`'s fields in the order of their keys, as a dictionary holds them, appended to
  // `out`; each key once. What they view stays valid as long as the rows.
  virtual void fields(size_t i, std::vector<Field>& out) const = 0;

  // The rows as dictionary values, made the first time they are asked for.
  const Value::Array& elements() const;

 private:
  mutable std::once_flag made_;
  mutable Value::Array elements_;
};

}  // namespace ha
