#pragma once
// ha::Value: the object graph that crosses the wire and the disk (property lists, archives,
// datagram payloads, preference files). Value semantics: copying a Value copies the graph,
// except registered archivable objects, which are shared, and data bytes, which are
// immutable and shared too (copying a large data value copies no bytes).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace ha {

using Bytes = std::vector<uint8_t>;

enum class ValueType : uint8_t {
  Null,
  Boolean,
  Integer,
  Real,
  String,
  Data,
  Date,
  Array,
  Dictionary,
  URL,
  Object,
  UID,  // object reference inside a keyed archive (binary property lists only)
};

// The C type a number was made with, spelled as the platform's type-encoding character.
// Booleans are a type of their own (ValueType::Boolean) and report Char here, as the
// platform's BOOL does.
enum class NumType : char {
  Char = 'c',
  UChar = 'C',
  Short = 's',
  UShort = 'S',
  Int = 'i',
  UInt = 'I',
  Long = 'l',
  ULong = 'L',
  LongLong = 'q',
  ULongLong = 'Q',
  Float = 'f',
  Double = 'd',
};

bool isUnsignedNumType(NumType t);

class DictionaryRows;  // dictionary_rows.h

// A registered archivable object (VLUserGroupMapper, VLFFSEventQuery, ...). The archive
// codecs look the class up by name in their registry to encode and decode it.
class Archivable {
 public:
  virtual ~Archivable() = default;
  virtual std::string archiveClassName() const = 0;
  virtual bool isEqualTo(const Archivable& other) const = 0;
};

template <typename T>
class Boxed {  // deep-copying owner, so that Value can hold containers of itself
 public:
  Boxed();
  Boxed(T v);
  Boxed(const Boxed& o);
  Boxed(Boxed&& o) noexcept = default;
  Boxed& operator=(const Boxed& o);
  Boxed& operator=(Boxed&& o) noexcept = default;
  ~Boxed();
  T& get() { return *p_; }
  const T& get() const { return *p_; }

 private:
  std::unique_ptr<T> p_;
};

class Value {
 public:
  using Array = std::vector<Value>;
  using Dictionary = std::map<std::string, Value, std::less<>>;

  Value();
  Value(std::nullptr_t);
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  // Numbers keep their C type: Value(int32_t(5)) is an 'i', Value(uint64_t(5)) a 'Q'.
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T v) : Value(makeInteger(v)) {}
  Value(double v);
  Value(float v);
  Value(bool) = delete;  // spell booleans Value::boolean(b): a pointer must not become one
  Value(const char* s);
  Value(std::string s);
  Value(std::string_view s);
  Value(Bytes d);
  Value(Array a);
  Value(Dictionary d);

  static Value boolean(bool b);
  static Value integer(int64_t v, NumType t);    // signed types
  static Value uinteger(uint64_t v, NumType t);  // unsigned types
  static Value real(double v, NumType t = NumType::Double);
  static Value string(std::string s);
  static Value data(Bytes d);
  static Value data(const void* p, size_t n);
  // Data of `size` bytes made only when needed: make(at, offset, count) writes the bytes
  // [offset, offset + count) at `at`, called in order from 0, each call taking up where the
  // last ended (in whole 4 KiB steps but for the last). A copy of `make` starts afresh and
  // makes the same bytes. Every accessor makes the bytes whole (once) before it shows them;
  // writeDataInParts makes them a part at a time instead, never holding them whole.
  using DataMaker = std::function<void(uint8_t* at, size_t offset, size_t count)>;
  static Value dataMadeOnDemand(size_t size, DataMaker make);
  // Data made on demand that is a file's bytes as they are: `make` reads them, and a writer
  // that can hand the file's pages on itself (sendfile, or a send from a read-only mapping
  // when `mapped`) may send them from `fd` at `offset` instead. `make` keeps the descriptor
  // open as long as the value lives.
  struct FileBytes {
    int fd = -1;
    uint64_t offset = 0;
    bool mapped = false;
  };
  static Value dataMadeOnDemand(size_t size, DataMaker make, FileBytes file);
  static Value date(double secondsSince2001);
  static Value array(Array a = {});
  // The array of the rows' dictionaries, kept as the rows (dictionary_rows.h); shared by
  // copies, made into values when its elements are asked for.
  static Value arrayOfRows(std::shared_ptr<const DictionaryRows> rows);
  static Value dictionary(Dictionary d = {});
  static Value url(std::string s);
  static Value object(std::shared_ptr<Archivable> o);
  static Value uid(uint64_t index);

  ValueType type() const { return type_; }
  bool isNull() const { return type_ == ValueType::Null; }
  bool isBoolean() const { return type_ == ValueType::Boolean; }
  bool isInteger() const { return type_ == ValueType::Integer; }
  bool isReal() const { return type_ == ValueType::Real; }
  bool isNumber() const { return isBoolean() || isInteger() || isReal(); }
  bool isString() const { return type_ == ValueType::String; }
  bool isData() const { return type_ == ValueType::Data; }
  bool isDate() const { return type_ == ValueType::Date; }
  bool isArray() const { return type_ == ValueType::Array; }
  bool isDictionary() const { return type_ == ValueType::Dictionary; }
  bool isURL() const { return type_ == ValueType::URL; }
  bool isObject() const { return type_ == ValueType::Object; }
  bool isUID() const { return type_ == ValueType::UID; }

  // Numbers only (Boolean reports Char); NumType::Int for anything else.
  NumType numType() const { return num_; }
  bool isUnsigned() const { return type_ == ValueType::Integer && isUnsignedNumType(num_); }

  // Exact accessors: the stored value, or an empty one of the asked kind when the type
  // differs (never an exception).
  const std::string& stringValue() const;  // String and URL
  const Bytes& dataValue() const;
  // The data bytes as shared; null for any other type.
  std::shared_ptr<const Bytes> sharedData() const;
  // True for data made on demand that is not held whole yet.
  bool dataIsMadeOnDemand() const;
  // The file the data made on demand comes from, while it is not held whole; none otherwise.
  std::optional<FileBytes> dataFileBytes() const;
  // Hands the bytes of a data value to `write` in order (in one part when they are held
  // whole); false once `write` returns false. Data made on demand and not held whole is
  // made part by part into a buffer of the calling thread's, so that each part is still in
  // the caches when it is written, and is not kept: the first part of `firstPartSize`
  // bytes, each next one eight times the one before, up to `largestPartSize`.
  bool writeDataInParts(size_t firstPartSize, size_t largestPartSize,
                        const std::function<bool(std::span<const uint8_t>)>& write) const;
  // The size of a data value, made or not; 0 for any other type.
  size_t dataSize() const;
  // The data bytes, moved out when this value is their only owner (it keeps empty data),
  // else copied; empty for any other type.
  Bytes takeData();
  double dateValue() const;  // seconds since 2001-01-01 UTC
  const Array& arrayValue() const;
  // For writing: a Null value becomes an empty array. A value of another type is the
  // caller's mistake: debug builds stop there; release builds make it an empty array, so
  // the writes land in the value instead of vanishing.
  Array& arrayValue();
  // The rows an array made of rows holds (whatever has been made of them); null for any
  // other value.
  const DictionaryRows* arrayRows() const;
  const Dictionary& dictionaryValue() const;
  Dictionary& dictionaryValue();  // for writing: as arrayValue(), with a dictionary
  std::shared_ptr<Archivable> objectValue() const;
  uint64_t uidValue() const { return isUID() ? rawIntegerBits() : 0; }
  // The raw 64 bits of an integer (two's complement for signed types).
  uint64_t rawIntegerBits() const;

  // The platform's accessor semantics: numbers convert as C casts do, strings are parsed
  // as the platform's string class parses them (leading blanks, sign, digits; saturating),
  // everything else is 0 / NO.
  bool boolValue() const;
  int32_t intValue() const;
  int64_t longLongValue() const;
  uint64_t unsignedLongLongValue() const;
  uint32_t unsignedIntValue() const { return uint32_t(unsignedLongLongValue()); }
  int16_t shortValue() const { return int16_t(longLongValue()); }
  double doubleValue() const;

  // Containers.
  size_t count() const;  // elements of an array or dictionary, else 0
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  Value& operator[](std::string_view key);  // makes a Null value a dictionary
  void set(std::string_view key, Value v);
  bool erase(std::string_view key);
  void push(Value v);  // makes a Null value an array

  // Exact equality: same type, same number type, same contents; reals and dates bit for bit
  // (a NaN equals the NaN it was copied from, and 0.0 differs from -0.0).
  bool operator==(const Value& o) const;
  // The platform's isEqual: numbers (and booleans) equal when their values are, or, for
  // reals, when their bits are (so that a NaN equals its own copy).
  bool isEqual(const Value& o) const;

  // Readable one-line text for logs and test failures (data as <hex>, long data cut).
  std::string describe() const;

 private:
  template <typename T>
  static Value makeInteger(T v) {
    constexpr bool s = std::is_signed_v<T>;
    if constexpr (sizeof(T) == 1)
      return s ? integer(v, NumType::Char) : uinteger(v, NumType::UChar);
    else if constexpr (sizeof(T) == 2)
      return s ? integer(v, NumType::Short) : uinteger(v, NumType::UShort);
    else if constexpr (sizeof(T) == 4)
      return s ? integer(v, NumType::Int) : uinteger(v, NumType::UInt);
    else if constexpr (s)
      return integer(int64_t(v), NumType::LongLong);
    else
      return uinteger(uint64_t(v), NumType::ULongLong);
  }

  using Storage = std::variant<std::monostate, uint64_t /*bool, integer bits*/, double, std::string,
                               std::shared_ptr<Bytes> /*never changed while shared*/, Boxed<Array>, Boxed<Dictionary>,
                               std::shared_ptr<Archivable>, std::shared_ptr<const DictionaryRows>>;
  ValueType type_ = ValueType::Null;
  NumType num_ = NumType::Int;
  Storage s_;
};

using Array = Value::Array;
using Dictionary = Value::Dictionary;

// Seconds between 1970-01-01 and 2001-01-01, the platform's reference date.
inline constexpr double kSecondsFrom1970To2001 = 978307200.0;

}  // namespace ha
