// labels: unit parser
// An array held as rows is the array of its dictionaries: the same elements, equal to it, and
// the same bytes in every reply form, the binary property list written straight from the rows.
#include "base/dictionary_rows.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/archive/sequential_archive.h"
#include "base/plist.h"

namespace {

using ha::Bytes;
using ha::DictionaryRows;
using ha::PlistFormat;
using ha::Value;

// Rows kept as the dictionaries they stand for: each key is a field of the kind its value
// has (an "other" value for anything but data, strings and booleans).
class RowsOf final : public DictionaryRows {
 public:
  explicit RowsOf(std::vector<Value::Dictionary> rows) : rows_(std::move(rows)) {}
  size_t count() const override { return rows_.size(); }
  void fields(size_t i, std::vector<Field>& out) const override {
    for (const auto& [key, v] : rows_[i]) {
      Field f{.key = key};
      if (v.isData()) {
        f.kind = Field::Kind::Data;
        f.data = v.dataValue();
      } else if (v.isString()) {
        f.kind = Field::Kind::Text;
        f.text = v.stringValue();
      } else if (v.isBoolean()) {
        f.kind = Field::Kind::Boolean;
        f.flag = v.boolValue();
      } else {
        f.value = &v;
      }
      out.push_back(f);
    }
  }

 private:
  std::vector<Value::Dictionary> rows_;
};

Value rowsValue(const std::vector<Value::Dictionary>& rows) {
  return Value::arrayOfRows(std::make_shared<RowsOf>(rows));
}

Value plainArray(const std::vector<Value::Dictionary>& rows) {
  Value::Array a;
  for (const auto& r : rows) a.push_back(Value::dictionary(r));
  return Value::array(std::move(a));
}

Bytes binary(const Value& v) {
  std::string error;
  auto bytes = ha::writePropertyList(v, PlistFormat::Binary, &error);
  EXPECT_TRUE(bytes) << error;
  return bytes.value_or(Bytes{});
}

// Entries as a folder's collection has them, with texts that meet each other: a name that is
// a key, names repeated in a nested value, both booleans, text that is not ASCII, nesting.
std::vector<Value::Dictionary> entries() {
  Value::Dictionary attributes{{"user.a", Value::data(Bytes{1, 2})}, {"n", Value::string("c")}};
  return {
      {{"c", Value::data(Bytes(148, 7))}, {"n", Value::string("c")}, {"p", Value::boolean(false)}},
      {{"a", Value::data(Bytes(20, 1))},
       {"c", Value::data(Bytes{})},
       {"es", Value::dictionary(attributes)},
       {"n", Value::string("Übersicht ✓ 𝄞")},
       {"p", Value::boolean(true)},
       {"ps", Value::uinteger(1ull << 40, ha::NumType::ULongLong)},
       {"t", Value::array({Value::string("n"), Value::string("Übersicht ✓ 𝄞"), Value::string("red")})}},
      {},
      {{"n", Value::string(std::string(40, 'x'))}, {"pd", Value::date(123.5)}, {"s", Value::data(Bytes(144, 9))}},
  };
}

TEST(DictionaryRows, WriteTheBytesOfTheirDictionaries) {
  const auto rows = entries();
  const Value shared = rowsValue(rows);
  const struct {
    const char* what;
    Value rows, plain;
  } cases[] = {
      {"alone", rowsValue(rows), plainArray(rows)},
      {"none", rowsValue({}), plainArray({})},
      {"inside a dictionary, twice", Value::dictionary({{"B", shared}, {"C", shared}}),
       Value::dictionary({{"B", plainArray(rows)}, {"C", plainArray(rows)}})},
      // Some 1,600 objects: references two bytes wide; some 70,000: four bytes wide.
      {"many", rowsValue(std::vector<Value::Dictionary>(200, rows[1])),
       plainArray(std::vector<Value::Dictionary>(200, rows[1]))},
      {"more", rowsValue(std::vector<Value::Dictionary>(10000, rows[1])),
       plainArray(std::vector<Value::Dictionary>(10000, rows[1]))},
  };
  for (const auto& c : cases) EXPECT_EQ(binary(c.rows), binary(c.plain)) << c.what;
  // The other reply forms read the elements.
  for (const auto& c : {cases[0], cases[2]}) {
    EXPECT_EQ(ha::writePropertyList(c.rows, PlistFormat::XML), ha::writePropertyList(c.plain, PlistFormat::XML))
        << c.what;
    EXPECT_EQ(ha::archiveSequential(c.rows), ha::archiveSequential(c.plain)) << c.what;
  }
}

TEST(DictionaryRows, AreTheArrayOfTheirDictionaries) {
  const auto rows = entries();
  const Value held = rowsValue(rows);
  EXPECT_EQ(held.count(), rows.size());
  EXPECT_TRUE(held.isArray());
  EXPECT_EQ(held, plainArray(rows));
  EXPECT_EQ(held.arrayValue()[1].find("n")->stringValue(), "Übersicht ✓ 𝄞");
  // A copy shares the rows; changing its elements leaves the rows and the first value as they were.
  Value copy = held;
  EXPECT_EQ(copy.arrayRows(), held.arrayRows());
  copy.arrayValue().pop_back();
  EXPECT_EQ(copy.arrayRows(), nullptr);
  EXPECT_EQ(copy.count(), rows.size() - 1);
  EXPECT_EQ(held, plainArray(rows));
}

TEST(DictionaryRows, RefuseWhatTheirDictionariesWouldRefuse) {
  std::vector<Value::Dictionary> rows = {{{"n", Value::string("bad \xFF name")}}};
  std::string fromRows, fromPlain;
  EXPECT_FALSE(ha::writePropertyList(rowsValue(rows), PlistFormat::Binary, &fromRows));
  EXPECT_FALSE(ha::writePropertyList(plainArray(rows), PlistFormat::Binary, &fromPlain));
  EXPECT_EQ(fromRows, fromPlain);
  rows = {{{"u", Value::url("file:///")}}};
  EXPECT_FALSE(ha::writePropertyList(rowsValue(rows), PlistFormat::Binary));
}

}  // namespace
