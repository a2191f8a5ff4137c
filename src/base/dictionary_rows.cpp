/*
 * Turns compact rows into dictionary values on demand: elements() asks the subclass for each row's
 * fields and converts them through toValue(), once, even when several threads ask together.
 */
#include "base/dictionary_rows.h"

namespace ha {

Value DictionaryRows::Field::toValue() const {
  switch (kind) {
    case Kind::Data:
      return Value::data(data.data(), data.size());
    case Kind::Text:
      return Value::string(std::string(text));
    case Kind::Boolean:
      return Value::boolean(flag);
    case Kind::Other:
      break;
  }
  return value ? *value : Value();
}

const Value::Array& DictionaryRows::elements() const {
  std::call_once(made_, [this] {
    elements_.reserve(count());
    std::vector<Field> row;
    for (size_t i = 0; i < count(); ++i) {
      row.clear();
      fields(i, row);
      Value::Dictionary entry;
      // The end hint keeps insertion cheap because fields() delivers keys in order.
      for (const Field& f : row) entry.emplace_hint(entry.end(), std::string(f.key), f.toValue());
      elements_.push_back(Value::dictionary(std::move(entry)));
    }
  });
  return elements_;
}

}  // namespace ha
