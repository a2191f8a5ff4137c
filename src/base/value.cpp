/*
 * Holds one value of several kinds: type_ names the kind, num_ the number type, and s_ the
 * payload, whose form some kinds share (Boolean, Integer and UID are 64 raw bits, String and URL
 * are text). Reading a value as a kind it cannot give yields zero, null or an empty constant,
 * while the numeric readers convert between numbers and strings. Data may be bytes or a maker that
 * runs when the bytes are first asked for, and an array may be elements or shared rows; the
 * readers hide which. operator== compares kinds and number types strictly, isEqual() compares
 * numbers by their value.
 */
#include "base/value.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>

#include "base/dictionary_rows.h"
#include "base/kept_memory.h"
#include "base/large_buffers.h"

namespace ha {

template <typename T>
Boxed<T>::Boxed() : p_(std::make_unique<T>()) {}
template <typename T>
Boxed<T>::Boxed(T v) : p_(std::make_unique<T>(std::move(v))) {}
template <typename T>
Boxed<T>::Boxed(const Boxed& o) : p_(std::make_unique<T>(*o.p_)) {}
template <typename T>
Boxed<T>& Boxed<T>::operator=(const Boxed& o) {
  if (this != &o) p_ = std::make_unique<T>(*o.p_);
  return *this;
}
template <typename T>
Boxed<T>::~Boxed() = default;
// The members of Boxed are defined in this file, so the types other files use must be instantiated
// here; a further type needs its own line.
template class Boxed<Value::Array>;
template class Boxed<Value::Dictionary>;

bool isUnsignedNumType(NumType t) {
  switch (t) {
    case NumType::UChar:
    case NumType::UShort:
    case NumType::UInt:
    case NumType::ULong:
    case NumType::ULongLong:
      return true;
    default:
      return false;
  }
}

namespace {

// Returned by the readers that give a reference when the value is of another kind: a reference
// needs an object that outlives the call.
const std::string kEmptyString;
const Bytes kEmptyBytes;
const Value::Array kEmptyArray;
const Value::Dictionary kEmptyDictionary;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The platform string class's integer parse: leading blanks, an optional sign, decimal
// digits; anything after is ignored; the result saturates.
int64_t parseLongLong(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  unsigned __int128 acc = 0;
  bool any = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    any = true;
    // Stops growing once past 2^64, which is already beyond both limits below, so a digit string
    // of any length cannot overflow the 128 bits. The remaining digits are still stepped over.
    if (acc <= (unsigned __int128)(1) << 64) acc = acc * 10 + unsigned(s[i] - '0');
  }
  if (!any) return 0;
  if (neg) {
    if (acc > (unsigned __int128)(std::numeric_limits<int64_t>::max()) + 1) return std::numeric_limits<int64_t>::min();
    // Negated as unsigned, since the magnitude may be 2^63, which int64_t cannot hold:
    // "-9223372036854775808" comes out as the minimum itself.
    return int64_t(0 - uint64_t(acc));
  }
  if (acc > (unsigned __int128)(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  return int64_t(acc);
}

double parseDouble(const std::string& s) {
  // strtod in the C locale is what the platform does; this process never sets a locale.
  errno = 0;
  // Stops at the first character that does not fit: "1.5x" gives 1.5 and "abc" gives 0.
  double d = std::strtod(s.c_str(), nullptr);
  return d;
}

// Skips blanks, one sign and zeros, then lets a single character decide: " -007" is true by its 7,
// "0.5" is false as the point follows the zero, and "0" is false as nothing is left.
bool parseBool(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && s[i] == '0') ++i;
  if (i >= s.size()) return false;
  char c = s[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// The limits are tested before the cast because converting a double that is out of range is
// undefined. The maximum of a 64-bit type rounds up as a double (2^63 for int64_t), so the test
// must be >= to catch that very number.
template <typename T>
T clampDouble(double d) {
  if (std::isnan(d)) return 0;
  if (d >= double(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  if (d <= double(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  return T(d);
}

}  // namespace

namespace {

// The making of a data value made on demand, kept in its bytes' deleter (get_deleter finds
// it again from any copy of the value). The bytes stay empty until something asks for them.
struct DataMaking {
  size_t size = 0;
  Value::DataMaker make;  // never run itself: each making runs a copy from the start
  std::optional<Value::FileBytes> file;
  std::mutex mutex;
  // Set once, after the bytes are in place. The release store pairs with the acquire load in
  // pendingMaking(): a thread that reads true may read the bytes without the mutex.
  std::atomic<bool> whole{false};
};

struct MadeOnDemandBytes {
  // Held by pointer because the deleter is moved into the shared_ptr, and a DataMaking, with its
  // mutex and atomic, can be neither copied nor moved.
  std::shared_ptr<DataMaking> making;
  void operator()(Bytes* b) const {
    keepBuffer(std::move(*b));
    delete b;
  }
};

// The making of data still to be made; null for every other value.
DataMaking* pendingMaking(const std::shared_ptr<Bytes>& bytes) {
  auto* deleter = std::get_deleter<MadeOnDemandBytes>(bytes);
  if (!deleter || deleter->making->whole.load(std::memory_order_acquire)) return nullptr;
  return deleter->making.get();
}

void makeWhole(const std::shared_ptr<Bytes>& bytes) {
  DataMaking* m = pendingMaking(bytes);
  if (!m) return;
  std::lock_guard<std::mutex> g(m->mutex);
  // Another thread may have made the bytes between the look in pendingMaking() and the lock;
  // making them again would replace bytes that others already read.
  if (m->whole.load(std::memory_order_relaxed)) return;
  // Nobody has seen these bytes yet: they are written once, here, under the lock.
  Bytes made = largeBufferOfSize(m->size);
  auto make = m->make;
  // Fills a local buffer first: if the maker throws, the value is still unmade and the next reader
  // tries again.
  if (m->size) make(made.data(), 0, m->size);
  *bytes = std::move(made);
  m->whole.store(true, std::memory_order_release);
}

// The calling thread's buffer for parts of data made on demand, kept for its next reply.
std::span<uint8_t> partBuffer(size_t size) {
  // One buffer per thread, which grows when needed and never shrinks. The span is good until the
  // thread's next call, which may overwrite or free what it points to.
  thread_local std::unique_ptr<uint8_t[]> buffer;
  thread_local size_t capacity = 0;
  if (capacity < size) {
    buffer.reset(new uint8_t[size]);  // uninitialised on purpose: every part is written first
    capacity = size;
  }
  return {buffer.get(), size};
}

}  // namespace

Value::Value() = default;
Value::Value(std::nullptr_t) {}
// Copies share data bytes, rows and objects through their pointers, but an array or dictionary is
// copied whole by its Boxed, so a change to one copy does not show in the other.
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

Value::Value(double v) : type_(ValueType::Real), num_(NumType::Double), s_(v) {}
Value::Value(float v) : type_(ValueType::Real), num_(NumType::Float), s_(double(v)) {}
// A null pointer becomes the empty string, as std::string must not be built from null.
Value::Value(const char* s) : type_(ValueType::String), s_(std::string(s ? s : "")) {}
Value::Value(std::string s) : type_(ValueType::String), s_(std::move(s)) {}
Value::Value(std::string_view s) : type_(ValueType::String), s_(std::string(s)) {}
Value::Value(Bytes d) : type_(ValueType::Data) {
  if (isKeptCapacity(d.capacity())) {
    // A large buffer is given back for the next payload when its last owner lets go.
    s_ = std::shared_ptr<Bytes>(new Bytes(std::move(d)), [](Bytes* b) {
      keepBuffer(std::move(*b));
      delete b;
    });
  } else {
    s_ = std::make_shared<Bytes>(std::move(d));
  }
}
Value::Value(Array a) : type_(ValueType::Array), s_(Boxed<Array>(std::move(a))) {}
Value::Value(Dictionary d) : type_(ValueType::Dictionary), s_(Boxed<Dictionary>(std::move(d))) {}

Value Value::boolean(bool b) {
  Value v;
  v.type_ = ValueType::Boolean;
  v.num_ = NumType::Char;
  v.s_ = uint64_t(b ? 1 : 0);
  return v;
}
Value Value::integer(int64_t x, NumType t) {
  Value v;
  v.type_ = ValueType::Integer;
  v.num_ = t;
  // Kept sign-extended in 64 bits, so -1 is all ones whatever the number type. The number is not
  // cut to the width of t; t only says how to read the bits later.
  v.s_ = uint64_t(x);
  return v;
}
Value Value::uinteger(uint64_t x, NumType t) {
  Value v;
  v.type_ = ValueType::Integer;
  v.num_ = t;
  v.s_ = x;
  return v;
}
Value Value::real(double x, NumType t) {
  Value v(x);
  v.num_ = t == NumType::Float ? NumType::Float : NumType::Double;
  return v;
}
Value Value::string(std::string s) { return Value(std::move(s)); }
Value Value::data(Bytes d) { return Value(std::move(d)); }
Value Value::dataMadeOnDemand(size_t size, DataMaker make, FileBytes file) {
  Value v = dataMadeOnDemand(size, std::move(make));
  // The value was built just above with this deleter, so the lookup finds it. The file is set
  // before anyone else can hold the value.
  std::get_deleter<MadeOnDemandBytes>(std::get<std::shared_ptr<Bytes>>(v.s_))->making->file = file;
  return v;
}
Value Value::dataMadeOnDemand(size_t size, DataMaker make) {
  auto making = std::make_shared<DataMaking>();
  making->size = size;
  making->make = std::move(make);
  Value v;
  v.type_ = ValueType::Data;
  v.s_ = std::shared_ptr<Bytes>(new Bytes(), MadeOnDemandBytes{std::move(making)});
  return v;
}
Value Value::data(const void* p, size_t n) {
  auto b = static_cast<const uint8_t*>(p);
  if (n < kLargeBufferSize) return Value(Bytes(b, b + n));
  // A large copy (the data of a request's arguments) lands in a recycled buffer when one
  // fits, or in memory populated in one call: no page faulted in and cleared one by one.
  Bytes copy = takeKeptRoom(n).value_or(Bytes());
  reserveLarge(copy, n);
  appendLarge(copy, b, n);
  return Value(std::move(copy));
}
Value Value::date(double t) {
  Value v;
  v.type_ = ValueType::Date;
  v.s_ = t;
  return v;
}
Value Value::array(Array a) { return Value(std::move(a)); }
Value Value::arrayOfRows(std::shared_ptr<const DictionaryRows> rows) {
  // No rows make a plain empty array, so a null from arrayRows() keeps meaning that the value is
  // not made of rows.
  if (!rows) return array();
  Value v;
  v.type_ = ValueType::Array;
  v.s_ = std::move(rows);
  return v;
}
Value Value::dictionary(Dictionary d) { return Value(std::move(d)); }
Value Value::url(std::string s) {
  Value v(std::move(s));
  v.type_ = ValueType::URL;
  return v;
}
Value Value::object(std::shared_ptr<Archivable> o) {
  // A null pointer makes a Null value: describe() follows an Object's pointer without looking.
  if (!o) return Value();
  Value v;
  v.type_ = ValueType::Object;
  v.s_ = std::move(o);
  return v;
}

Value Value::uid(uint64_t index) {
  Value v;
  v.type_ = ValueType::UID;
  v.s_ = index;
  return v;
}

const std::string& Value::stringValue() const {
  if (auto p = std::get_if<std::string>(&s_)) return *p;
  return kEmptyString;
}
// Although const, the first call on data made on demand runs the maker, and other threads that ask
// meanwhile wait for it. Copies of the value share the result.
const Bytes& Value::dataValue() const {
  if (auto p = std::get_if<std::shared_ptr<Bytes>>(&s_)) {
    makeWhole(*p);
    return **p;
  }
  return kEmptyBytes;
}

std::shared_ptr<const Bytes> Value::sharedData() const {
  if (auto p = std::get_if<std::shared_ptr<Bytes>>(&s_)) {
    makeWhole(*p);
    return *p;
  }
  return nullptr;
}

bool Value::dataIsMadeOnDemand() const {
  auto p = std::get_if<std::shared_ptr<Bytes>>(&s_);
  return p && pendingMaking(*p);
}

std::optional<Value::FileBytes> Value::dataFileBytes() const {
  auto p = std::get_if<std::shared_ptr<Bytes>>(&s_);
  // The file is told only while the bytes are unmade; once something has asked for them, the value
  // counts as ordinary data.
  DataMaking* m = p ? pendingMaking(*p) : nullptr;
  if (!m) return std::nullopt;
  return m->file;
}

size_t Value::dataSize() const {
  auto p = std::get_if<std::shared_ptr<Bytes>>(&s_);
  if (!p) return 0;
  // Answers from the size announced, so asking does not run the maker.
  if (DataMaking* m = pendingMaking(*p)) return m->size;
  return (*p)->size();
}

bool Value::writeDataInParts(size_t firstPartSize, size_t largestPartSize,
                             const std::function<bool(std::span<const uint8_t>)>& write) const {
  auto p = std::get_if<std::shared_ptr<Bytes>>(&s_);
  // A value that is no data is written as one empty part, and data whose bytes exist goes out
  // below in one part whatever the sizes asked for. Data on demand of size 0 skips the loop and
  // calls write not at all.
  if (!p) return write({});
  DataMaking* m = pendingMaking(*p);
  if (!m) return write(**p);
  static constexpr size_t kStep = 4096;  // the maker's step
  constexpr size_t kGrowth = 8;
  // Rounds down to whole steps but never below one: 10000 gives 8192 and 100 gives 4096. Every
  // part but the last is thus whole steps, and each part starts on a step.
  auto wholeSteps = [](size_t size) { return std::max(kStep, size / kStep * kStep); };
  const size_t largest = wholeSteps(std::max(firstPartSize, largestPartSize));
  const std::span<uint8_t> buffer = partBuffer(std::min(largest, m->size));
  // One copy of the maker serves the whole run and is asked for rising offsets without gaps. The
  // parts are not kept, so the value stays unmade.
  auto make = m->make;
  // Parts grow eightfold up to the largest: 100000 bytes with a first part of 4096 and a largest
  // of 65536 go out as 4096, 32768 and the remaining 63136.
  for (size_t at = 0, size = wholeSteps(firstPartSize); at < m->size; size = std::min(size * kGrowth, largest)) {
    const size_t count = std::min(size, m->size - at);
    make(buffer.data(), at, count);
    if (!write(buffer.first(count))) return false;
    at += count;
  }
  return true;
}

Bytes Value::takeData() {
  auto p = std::get_if<std::shared_ptr<Bytes>>(&s_);
  if (!p) return {};
  makeWhole(*p);
  // The value stays Data, now empty, and its own reference moves into held, so a count of 1 means
  // that no other value shares the bytes.
  std::shared_ptr<Bytes> held = std::exchange(*p, std::make_shared<Bytes>());
  // The only owner may take the bytes: nobody else can see them change.
  if (held.use_count() == 1) return std::move(*held);
  return *held;
}
double Value::dateValue() const { return type_ == ValueType::Date ? std::get<double>(s_) : 0.0; }
const Value::Array& Value::arrayValue() const {
  if (auto p = std::get_if<Boxed<Array>>(&s_)) return p->get();
  if (auto rows = arrayRows()) return rows->elements();
  return kEmptyArray;
}
Value::Array& Value::arrayValue() {
  // Elements that may change are values of their own: the rows stay as they are.
  if (auto rows = arrayRows()) *this = Value(Array(rows->elements()));
  // A Null value turns into an empty array here, which lets push() start from nothing. Other kinds
  // must not get this far: where asserts are compiled out, their content is replaced.
  if (type_ != ValueType::Array) {
    assert(type_ == ValueType::Null && "arrayValue() for writing on a value that is no array");
    *this = Value(Array{});
  }
  return std::get<Boxed<Array>>(s_).get();
}
const Value::Dictionary& Value::dictionaryValue() const {
  if (auto p = std::get_if<Boxed<Dictionary>>(&s_)) return p->get();
  return kEmptyDictionary;
}
Value::Dictionary& Value::dictionaryValue() {
  // As for arrays, Null becomes an empty dictionary on the first write, so operator[] and set()
  // work on a new value.
  if (type_ != ValueType::Dictionary) {
    assert(type_ == ValueType::Null && "dictionaryValue() for writing on a value that is no dictionary");
    *this = Value(Dictionary{});
  }
  return std::get<Boxed<Dictionary>>(s_).get();
}
const DictionaryRows* Value::arrayRows() const {
  auto p = std::get_if<std::shared_ptr<const DictionaryRows>>(&s_);
  return p ? p->get() : nullptr;
}
std::shared_ptr<Archivable> Value::objectValue() const {
  if (auto p = std::get_if<std::shared_ptr<Archivable>>(&s_)) return *p;
  return nullptr;
}
uint64_t Value::rawIntegerBits() const {
  if (auto p = std::get_if<uint64_t>(&s_)) return *p;
  return 0;
}

bool Value::boolValue() const {
  switch (type_) {
    case ValueType::Boolean:
    case ValueType::Integer:
      return std::get<uint64_t>(s_) != 0;
    case ValueType::Real:
      return std::get<double>(s_) != 0.0;
    case ValueType::String:
      return parseBool(std::get<std::string>(s_));
    default:
      return false;
  }
}

int64_t Value::longLongValue() const {
  switch (type_) {
    case ValueType::Boolean:
    case ValueType::Integer:
      // Unsigned numbers above the signed maximum come out negative, as the bits are taken as they
      // are: 2^64 - 1 gives -1.
      return int64_t(std::get<uint64_t>(s_));
    case ValueType::Real:
      return clampDouble<int64_t>(std::get<double>(s_));
    case ValueType::String:
      return parseLongLong(std::get<std::string>(s_));
    default:
      return 0;
  }
}

int32_t Value::intValue() const {
  switch (type_) {
    case ValueType::Real:
      return clampDouble<int32_t>(std::get<double>(s_));
    case ValueType::String: {
      int64_t v = parseLongLong(std::get<std::string>(s_));
      if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
      if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
      return int32_t(v);
    }
    default:
      // Integers keep their low 32 bits while reals and strings saturate: 3000000000 gives
      // -1294967296 as an integer but 2147483647 as a real.
      return int32_t(longLongValue());
  }
}

uint64_t Value::unsignedLongLongValue() const {
  switch (type_) {
    case ValueType::Real: {
      double d = std::get<double>(s_);
      // Negative reals go through the signed type, so -1.0 gives 2^64 - 1 just as the integer -1
      // does. A NaN is not below 0 and becomes 0 in clampDouble().
      if (d < 0) return uint64_t(clampDouble<int64_t>(d));
      return clampDouble<uint64_t>(d);
    }
    default:
      // Strings are parsed as signed, so their result stops at 9223372036854775807 even though the
      // return type could hold more.
      return uint64_t(longLongValue());
  }
}

double Value::doubleValue() const {
  switch (type_) {
    case ValueType::Boolean:
      return double(std::get<uint64_t>(s_));
    case ValueType::Integer: {
      uint64_t b = std::get<uint64_t>(s_);
      // The same bits are two numbers: all ones is -1 for a signed number type and about 1.8e19
      // for an unsigned one.
      return isUnsignedNumType(num_) ? double(b) : double(int64_t(b));
    }
    case ValueType::Real:
      return std::get<double>(s_);
    case ValueType::String:
      return parseDouble(std::get<std::string>(s_));
    default:
      return 0.0;
  }
}

size_t Value::count() const {
  if (auto p = std::get_if<Boxed<Array>>(&s_)) return p->get().size();
  if (auto p = std::get_if<Boxed<Dictionary>>(&s_)) return p->get().size();
  if (auto rows = arrayRows()) return rows->count();
  return 0;
}

const Value* Value::find(std::string_view key) const {
  auto p = std::get_if<Boxed<Dictionary>>(&s_);
  if (!p) return nullptr;
  auto it = p->get().find(key);
  return it == p->get().end() ? nullptr : &it->second;
}
// The cast only takes off the const added for the call: this value itself is not const.
Value* Value::find(std::string_view key) { return const_cast<Value*>(static_cast<const Value*>(this)->find(key)); }
Value& Value::operator[](std::string_view key) {
  Dictionary& d = dictionaryValue();
  auto it = d.find(key);
  // A missing key is added with a Null value, so even a plain read through [] can change the
  // dictionary; find() does not.
  if (it == d.end()) it = d.emplace(std::string(key), Value()).first;
  return it->second;
}
void Value::set(std::string_view key, Value v) { (*this)[key] = std::move(v); }
bool Value::erase(std::string_view key) {
  auto p = std::get_if<Boxed<Dictionary>>(&s_);
  if (!p) return false;
  auto it = p->get().find(key);
  if (it == p->get().end()) return false;
  p->get().erase(it);
  return true;
}
void Value::push(Value v) { arrayValue().push_back(std::move(v)); }

bool Value::operator==(const Value& o) const {
  if (type_ != o.type_) return false;
  // The same number in two number types is not equal here; isEqual() ignores that difference.
  if ((type_ == ValueType::Integer || type_ == ValueType::Real) && num_ != o.num_) return false;
  if (type_ == ValueType::Object) {
    auto a = objectValue(), b = o.objectValue();
    return a == b || (a && b && a->archiveClassName() == b->archiveClassName() && a->isEqualTo(*b));
  }
  // Bit for bit: a NaN equals the NaN it was copied from, and 0.0 and -0.0 differ.
  if (type_ == ValueType::Real || type_ == ValueType::Date)
    return std::bit_cast<uint64_t>(std::get<double>(s_)) == std::bit_cast<uint64_t>(std::get<double>(o.s_));
  if (type_ == ValueType::Array) return arrayValue() == o.arrayValue();
  if (type_ == ValueType::Dictionary) return dictionaryValue() == o.dictionaryValue();
  // Asks both sides for their bytes, which makes any that were still to be made on demand.
  if (type_ == ValueType::Data) return dataValue() == o.dataValue();
  if (type_ == ValueType::String || type_ == ValueType::URL) return stringValue() == o.stringValue();
  if (type_ == ValueType::Null) return true;
  return rawIntegerBits() == o.rawIntegerBits();  // Boolean, Integer, UID
}

bool Value::isEqual(const Value& o) const {
  if (isNumber() && o.isNumber()) {
    // With a real on either side both are compared as doubles, so large integers lose their last
    // digits: 2^53 + 1 equals the real 2^53.
    if (isReal() || o.isReal()) {
      const double a = doubleValue(), b = o.doubleValue();
      // Unlike operator==, this finds 0.0 and -0.0 equal.
      return a == b || std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);  // a NaN equals its copy
    }
    bool ua = isUnsigned(), ub = o.isUnsigned();
    uint64_t a = rawIntegerBits(), b = o.rawIntegerBits();
    if (ua == ub) return a == b;
    // One signed, one unsigned: equal only when the signed one is not negative.
    int64_t sv = int64_t(ua ? b : a);
    // -1 and the unsigned 2^64 - 1 have the same bits, and only the sign test tells them apart.
    return sv >= 0 && a == b;
  }
  if (type_ != o.type_) return false;
  if (type_ == ValueType::Array) {
    const Array &x = arrayValue(), &y = o.arrayValue();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!x[i].isEqual(y[i])) return false;
    return true;
  }
  if (type_ == ValueType::Dictionary) {
    const Dictionary &x = dictionaryValue(), &y = o.dictionaryValue();
    if (x.size() != y.size()) return false;
    // The sizes are equal, so one end test serves both iterators. Walking in step relies on both
    // dictionaries giving their keys in the same order.
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
      if (i->first != j->first || !i->second.isEqual(j->second)) return false;
    return true;
  }
  return *this == o;
}

std::string Value::describe() const {
  char buf[64];
  switch (type_) {
    case ValueType::Null:
      return "null";
    case ValueType::Boolean:
      return boolValue() ? "YES" : "NO";
    case ValueType::Integer:
      if (isUnsigned())
        std::snprintf(buf, sizeof buf, "%llu%c", (unsigned long long)rawIntegerBits(), char(num_));
      else
        std::snprintf(buf, sizeof buf, "%lld%c", (long long)int64_t(rawIntegerBits()), char(num_));
      return buf;
    case ValueType::Real:
      // 17 significant digits are enough to tell any two doubles apart; the number type follows as
      // one character.
      std::snprintf(buf, sizeof buf, "%.17g%c", doubleValue(), char(num_));
      return buf;
    case ValueType::Date:
      std::snprintf(buf, sizeof buf, "date(%.3f)", dateValue());
      return buf;
    case ValueType::String:
      return "\"" + stringValue() + "\"";
    case ValueType::URL:
      return "url(" + stringValue() + ")";
    case ValueType::Data: {
      // Shows 64 bytes at most, yet data made on demand is made whole for it.
      const Bytes& d = dataValue();
      std::string s = "<";
      for (size_t i = 0; i < d.size() && i < 64; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", d[i]);
        s += buf;
      }
      if (d.size() > 64) s += "... " + std::to_string(d.size()) + " bytes";
      return s + ">";
    }
    case ValueType::Array: {
      std::string s = "(";
      bool first = true;
      for (const Value& v : arrayValue()) {
        s += (first ? "" : ", ") + v.describe();
        first = false;
      }
      return s + ")";
    }
    case ValueType::Dictionary: {
      std::string s = "{";
      bool first = true;
      for (const auto& [k, v] : dictionaryValue()) {
        s += (first ? "" : ", ") + k + " = " + v.describe();
        first = false;
      }
      return s + "}";
    }
    case ValueType::Object:
      return "<" + objectValue()->archiveClassName() + ">";
    case ValueType::UID:
      return "uid(" + std::to_string(rawIntegerBits()) + ")";
  }
  return "?";
}

}  // namespace ha
