/*
 * Converts a Value tree to a typed-stream graph and back, and joins this to the stream reader and
 * writer for whole archives. GraphBuilder numbers each object before its contents, collects its
 * groups and refers to nested values by index, sharing strings and classes. ValueMapper starts
 * from an object index, picks a reader by class name, consumes the groups in strict order and
 * memoizes finished objects. Registered project classes handle their own groups through a narrow
 * interface on either side. The layouts in contents() and the readers in ValueMapper must agree
 * group by group, so they change together.
 */
#include "base/archive/sequential_archive.h"

#include <cmath>
#include <limits>
#include <map>

#include "base/archive/archive_registry.h"
#include "base/archive/foundation_classes.h"
#include "base/archive/typedstream_reader.h"
#include "base/archive/typedstream_writer.h"
#include "base/utf8.h"

namespace ha {

namespace {

// A float group may carry its value in an integer head; keep only what a float can hold,
// so that writing the value again gives the same number.
double toFloatPrecision(double d) {
  // The range is tested before the cast because converting a double beyond float's range is
  // undefined. 16777217 comes back as 16777216, and 1e39 as infinity.
  if (std::isnan(d)) return d;
  if (d > double(std::numeric_limits<float>::max())) return std::numeric_limits<double>::infinity();
  if (d < -double(std::numeric_limits<float>::max())) return -std::numeric_limits<double>::infinity();
  return double(float(d));
}

// ---------------------------------------------------------------------------------------
// Value -> graph

class GraphBuilder final : public SequentialArchiveWriter {
 public:
  // The root is the first object and gets index 0. For ["a", "a"] the array is object 0 with the
  // groups "i" 2, "@" 1, "@" 1, and the one string is object 1. graph_ is moved out, so a builder
  // serves one call.
  std::optional<TsGraph> build(const Value& root) {
    TsGroup g{"@", {}};
    int32_t i;
    if (!addObject(root, i)) return std::nullopt;
    g.values.push_back(TsValue::object(i));
    graph_.roots.push_back(std::move(g));
    return std::move(graph_);
  }

  const std::string& error() const { return error_; }

  // Valid only while a class's encodeSequential() runs, since current_ then points to that
  // object's groups. addObject() may switch current_ for a nested project object, but it is back
  // in place before the push.
  bool writeObject(const Value& v) override {
    int32_t i;
    if (!addObject(v, i)) return false;
    current_->push_back({"@", {TsValue::object(i)}});
    return true;
  }

  bool writeGroup(TsGroup g) override {
    // An encoding that mentions an object or a class would carry an index this builder has not
    // assigned, so it is refused anywhere in the string.
    if (g.encoding.find_first_of("@#") != std::string::npos) return failed("objects go through writeObject");
    current_->push_back(std::move(g));
    return true;
  }

 private:
  bool failed(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  // Returns the index of chain[from], adding it and its superclasses if they are new; past the end
  // of the chain it gives -1, meaning no superclass. On an empty graph NSMutableArray yields
  // NSObject 0, NSArray 1 and NSMutableArray 2.
  int32_t classIndex(const std::vector<ArchiveClassName>& chain, size_t from = 0) {
    if (from >= chain.size()) return -1;
    auto it = classes_.find(chain[from].name);
    if (it != classes_.end()) return it->second;
    // The superclass goes first: this call can add classes, so the index for this one is right
    // only if the size is read afterwards.
    int32_t super = classIndex(chain, from + 1);
    int32_t i = int32_t(graph_.classes.size());
    graph_.classes.push_back({chain[from].name, chain[from].version, super});
    classes_.emplace(chain[from].name, i);
    return i;
  }

  static TsGroup group(std::string encoding, TsValue v) { return {std::move(encoding), {std::move(v)}}; }

  // Sets type to the encoding letter the value is written under. A boolean becomes a 'c' of 0 or
  // 1, which the reader's number() turns back into a boolean; integers pass as raw bits, and the
  // letter tells the reader whether to take them as signed.
  static TsValue number(const Value& v, char& type) {
    if (v.isBoolean()) {
      type = 'c';
      return TsValue::integer('c', v.boolValue() ? 1 : 0);
    }
    type = char(v.numType());
    if (v.isReal()) return TsValue::real(type, v.doubleValue());
    return TsValue::unsignedInteger(type, v.rawIntegerBits());
  }

  // OPEN POINT (no document here settles it): the non-keyed layout of NSURL. We write a
  // "c" group holding 0 (no base URL) and then an "@" group with the absolute string as an
  // NSString; a base URL, when present, would be a 1 followed by an "@" group with the
  // base before the string. urlFromGroups() below is the matching reader.
  bool urlGroups(const Value& v, std::vector<TsGroup>& out) {
    out.push_back(group("c", TsValue::integer('c', 0)));
    int32_t s;
    if (!addObject(Value::string(v.stringValue()), s)) return false;
    out.push_back(group("@", TsValue::object(s)));
    return true;
  }

  bool contents(const Value& v, std::vector<TsGroup>& out) {
    switch (v.type()) {
      case ValueType::Null:
        // A null has no groups at all, and the reader refuses an NSNull that has some.
        return true;
      case ValueType::Boolean:
      case ValueType::Integer:
      case ValueType::Real: {
        char t;
        // number() sets t, so it has to run before the groups are made. An int 5 gives a "*" group
        // holding "i" and then an "i" group holding 5.
        TsValue n = number(v, t);
        out.push_back(group("*", TsValue::cString(std::string(1, t))));
        out.push_back(group(std::string(1, t), std::move(n)));
        return true;
      }
      case ValueType::String:
        out.push_back(group("+", TsValue::unsharedString(v.stringValue())));
        return true;
      case ValueType::Data: {
        const Bytes& d = v.dataValue();
        // The length travels in an "i" group, a 32-bit int, which sets this ceiling. Three bytes
        // are written as "i" 3 followed by one group with the encoding "[3c]".
        if (d.size() > INT32_MAX) return failed("data too long for an archive");
        out.push_back(group("i", TsValue::integer('i', int64_t(d.size()))));
        out.push_back(
            group("[" + std::to_string(d.size()) + "c]", TsValue::byteArray(std::string(d.begin(), d.end()))));
        return true;
      }
      case ValueType::Date:
        out.push_back(group("d", TsValue::real('d', v.dateValue())));
        return true;
      case ValueType::Array: {
        out.push_back(group("i", TsValue::integer('i', int64_t(v.count()))));
        for (const Value& e : v.arrayValue()) {
          int32_t i;
          if (!addObject(e, i)) return false;
          out.push_back(group("@", TsValue::object(i)));
        }
        return true;
      }
      case ValueType::Dictionary: {
        out.push_back(group("i", TsValue::integer('i', int64_t(v.count()))));
        // Keys and values alternate, two groups per entry after the count, unlike the keyed form
        // with its separate lists. The reader's count() relies on this ratio.
        for (const auto& [k, e] : v.dictionaryValue()) {
          int32_t ki, vi;
          if (!addObject(Value::string(k), ki)) return false;
          out.push_back(group("@", TsValue::object(ki)));
          if (!addObject(e, vi)) return false;
          out.push_back(group("@", TsValue::object(vi)));
        }
        return true;
      }
      case ValueType::URL:
        return urlGroups(v, out);
      case ValueType::Object: {
        auto obj = v.objectValue();
        auto cls = obj ? ArchiveRegistry::shared().find(obj->archiveClassName()) : nullptr;
        if (!cls) return failed("class not registered for archiving");
        // Project objects can nest, so the outer object's target is saved and put back; without
        // that, groups the outer class writes later would land in the inner object.
        std::vector<TsGroup>* saved = current_;
        current_ = &out;
        bool ok = cls->encodeSequential(*obj, *this);
        current_ = saved;
        // Gives a general message when the class set none, since failed() keeps the first one.
        return ok || failed("object could not be archived");
      }
      case ValueType::UID:
        break;
    }
    return failed("a UID has no sequential archive form");
  }

  // An empty chain means that the value cannot be archived; addObject() turns it into an error.
  std::vector<ArchiveClassName> chainFor(const Value& v) {
    if (v.isObject()) {
      auto obj = v.objectValue();
      auto cls = obj ? ArchiveRegistry::shared().find(obj->archiveClassName()) : nullptr;
      if (cls) return cls->chain;
      return {};
    }
    return foundationClassChain(foundationClassFor(v.type()));
  }

  bool addObject(const Value& v, int32_t& index) {
    // Equal strings are one object, as the platform's constant strings are, so repeated
    // keys become back-references.
    if (v.isString()) {
      auto it = strings_.find(v.stringValue());
      if (it != strings_.end()) {
        index = it->second;
        return true;
      }
    }
    // Comes after the string lookup, so a string that is already in the graph uses no level.
    if (++depth_ > kMaxDepth) return failed("value nested too deeply");
    auto chain = chainFor(v);
    if (chain.empty())
      return failed(v.isUID() ? "a UID has no sequential archive form" : "class not registered for archiving");
    // The index is taken before the contents are added, which places a container ahead of its
    // elements.
    index = int32_t(graph_.objects.size());
    graph_.objects.push_back({classIndex(chain), {}});
    // Collected in a local vector and moved in by index at the end, because contents() adds
    // objects and graph_.objects may reallocate meanwhile. The address kept in current_ stays good
    // for the same reason.
    std::vector<TsGroup> groups;
    if (!contents(v, groups)) return false;
    graph_.objects[index].groups = std::move(groups);
    if (v.isString()) strings_.emplace(v.stringValue(), index);
    --depth_;
    return true;
  }

  // Every new object counts as a level here, numbers and strings included, whereas the keyed
  // builder leaves those out.
  static constexpr int kMaxDepth = 1024;
  TsGraph graph_;
  std::map<std::string, int32_t, std::less<>> classes_;
  std::map<std::string, int32_t, std::less<>> strings_;
  std::vector<TsGroup>* current_ = nullptr;
  int depth_ = 0;
  std::string error_;
};

// ---------------------------------------------------------------------------------------
// graph -> Value

class ValueMapper : public ArchiveDecodeState {
 public:
  // The graph and the limits are held by reference and must outlive the mapper. There is one memo
  // slot per object.
  ValueMapper(const TsGraph& g, size_t inputSize, const ArchiveLimits& limits)
      : ArchiveDecodeState(limits, inputSize), g_(g), limits_(limits), memo_(g.objects.size()) {}

  // What the memos' copies were charged.
  size_t memoCopies() const { return memoCopies_; }

  std::optional<Value> root() {
    if (g_.roots.size() != 1 || g_.roots[0].encoding != "@") return fail("archive root is not one object");
    return object(g_.roots[0].values[0].objectIndex());
  }

  std::optional<Value> object(int32_t i) {
    // A negative index is nil and gives a null Value; element() refuses it before it gets here, so
    // nil does not pass as a container element.
    if (i < 0) return Value();  // nil
    if (size_t(i) >= g_.objects.size()) return fail("object out of range");
    if (memo_[i]) {
      // Each reuse is charged as a further copy, at the weight found the first time.
      if (!charge(memo_[i]->weight)) return std::nullopt;
      return memo_[i]->value;
    }
    // An object gets its memo only when it is finished, so one that refers to itself keeps
    // recursing until this limit or the budget stops it.
    if (depth_ >= limits_.maxDepth) return fail("objects nested too deeply");
    if (!charge(sizeof(Value))) return std::nullopt;
    // Read after the object's own Value was charged, so the weight below adds sizeof(Value) back.
    // Say a Value costs 16, a string's text 4 and a one-element array 20: the string weighs 20 and
    // charges 40 with its memo, so the array weighs 60 - 20 + 16 = 56, exactly 20 for itself, 20
    // for the string and 16 for its Value.
    const size_t before = charged(), memosBefore = memoCopies_;
    ++depth_;
    auto v = mapObject(g_.objects[i], g_.className(i));
    --depth_;
    if (!v) return std::nullopt;
    // What the value holds: the memo copies made for objects inside it are not part of it
    // (counting them again at every level would double the charge at each level of nesting).
    const size_t weight = charged() - before - (memoCopies_ - memosBefore) + sizeof(Value);
    // The memo is a copy of its own until the mapping ends.
    if (!charge(weight)) return std::nullopt;
    memoCopies_ += weight;
    memo_[i] = Memo{*v, weight};
    return v;
  }

 private:
  struct Memo {
    Value value;
    size_t weight;
  };

  // The groups of an object in order, with their encodings checked.
  class Groups {
   public:
    explicit Groups(const TsObject& o) : o_(o) {}
    // Hands out the next value only if its group has this encoding and holds a single value. On a
    // mismatch it returns nullptr and does not advance.
    const TsValue* next(std::string_view encoding) {
      if (i_ >= o_.groups.size() || o_.groups[i_].encoding != encoding || o_.groups[i_].values.size() != 1)
        return nullptr;
      return &o_.groups[i_++].values[0];
    }
    bool atEnd() const { return i_ == o_.groups.size(); }
    size_t left() const { return o_.groups.size() - i_; }

   private:
    const TsObject& o_;
    size_t i_ = 0;
  };

  // Gives a project class its groups one at a time. nextGroup() advances whatever the encoding is,
  // unlike Groups::next().
  class ProjectReader final : public SequentialArchiveReader {
   public:
    ProjectReader(ValueMapper& m, const TsObject& o) : m_(m), o_(o) {}
    bool atEnd() const override { return i_ == o_.groups.size(); }
    const TsGroup* nextGroup() override { return atEnd() ? nullptr : &o_.groups[i_++]; }
    std::optional<Value> readObject() override {
      const TsGroup* g = nextGroup();
      if (!g || g->encoding != "@" || g->values.size() != 1) return m_.fail("expected an object");
      // A nil reference is allowed here and reaches the class as a null Value.
      return m_.object(g->values[0].objectIndex());
    }

   private:
    ValueMapper& m_;
    const TsObject& o_;
    size_t i_ = 0;
  };

  std::optional<Value> number(Groups& gs) {
    const TsValue* type = gs.next("*");
    if (!type || type->isNil || type->text.size() != 1) return fail("bad number");
    // The letter from the first group is the encoding the second must have. A letter that matches
    // but is no number type falls through the switch to the error at the end.
    const TsValue* n = gs.next(type->text);
    if (!n || !gs.atEnd()) return fail("bad number");
    char t = type->text[0];
    switch (t) {
      case 'c':  // BOOL and char share a type; 0 and 1 are read as BOOL
        if (n->bits == 0 || n->bits == 1) return Value::boolean(n->bits == 1);
        return Value::integer(n->asSigned(), NumType::Char);
      case 'B':
        return Value::boolean(n->bits != 0);
      case 's':
      case 'i':
      case 'l':
      case 'q':
        return Value::integer(n->asSigned(), NumType(t));
      case 'C':
      case 'S':
      case 'I':
      case 'L':
      case 'Q':
        return Value::uinteger(n->bits, NumType(t));
      case 'f':
        return Value::real(toFloatPrecision(n->asDouble()), NumType::Float);
      case 'd':
        return Value::real(n->asDouble(), NumType::Double);
    }
    return fail("number of an unsupported type");
  }

  std::optional<Value> string(Groups& gs) {
    const TsValue* s = gs.next("+");
    if (!s || s->isNil || !gs.atEnd()) return fail("bad string");
    if (!isValidUtf8(s->text)) return fail("string is not UTF-8");
    // Charged before the text is copied into a Value, so an exhausted budget stops the work ahead
    // of the allocation.
    if (!charge(built_cost::string(s->text.size()))) return std::nullopt;
    return Value::string(s->text);
  }

  std::optional<Value> data(Groups& gs) {
    const TsValue* n = gs.next("i");
    if (!n || n->asSigned() < 0) return fail("bad data");
    // The count is turned into the encoding it implies, so a count of 3 is met by a "[3c]" group
    // and by no other.
    const TsValue* bytes = gs.next("[" + std::to_string(n->asSigned()) + "c]");
    if (!bytes || !bytes->isByteArray() || !gs.atEnd()) return fail("bad data");
    if (!charge(built_cost::data(bytes->text.size()))) return std::nullopt;
    return Value::data(bytes->text.data(), bytes->text.size());
  }

  std::optional<Value> date(Groups& gs) {
    const TsValue* d = gs.next("d");
    if (!d || !gs.atEnd()) return fail("bad date");
    return Value::date(d->asDouble());
  }

  // Element counts must match the groups that follow, so a count cannot outgrow the input.
  std::optional<int64_t> count(Groups& gs, size_t groupsPerElement) {
    // next() has already consumed the count, so left() covers the elements alone. A dictionary of
    // 2 entries needs exactly 4 more groups. The count is a non-negative int64 and
    // groupsPerElement is at most 2, so the product fits in 64 bits.
    const TsValue* n = gs.next("i");
    if (!n || n->asSigned() < 0 || uint64_t(n->asSigned()) * groupsPerElement != gs.left())
      return fail("bad element count");
    return n->asSigned();
  }

  std::optional<Value> element(Groups& gs) {
    const TsValue* e = gs.next("@");
    if (!e) return fail("bad element");
    if (e->objectIndex() < 0) return fail("nil element");
    return object(e->objectIndex());
  }

  std::optional<Value> array(Groups& gs) {
    auto n = count(gs, 1);
    if (!n || !charge(built_cost::array(uint64_t(*n)))) return std::nullopt;
    Value::Array a;
    // The reservation is bounded because count() has matched n to the groups present and the cost
    // has been charged.
    a.reserve(size_t(*n));
    for (int64_t k = 0; k < *n; ++k) {
      auto e = element(gs);
      if (!e) return std::nullopt;
      a.push_back(std::move(*e));
    }
    return Value::array(std::move(a));
  }

  std::optional<Value> dictionary(Groups& gs) {
    auto n = count(gs, 2);
    if (!n || !charge(built_cost::dictionary(uint64_t(*n)))) return std::nullopt;
    Value::Dictionary d;
    for (int64_t k = 0; k < *n; ++k) {
      auto key = element(gs);
      if (!key) return std::nullopt;
      if (!key->isString()) return fail("dictionary key is not a string");
      auto e = element(gs);
      if (!e) return std::nullopt;
      // A repeated key keeps its last value.
      d.insert_or_assign(key->stringValue(), std::move(*e));
    }
    return Value::dictionary(std::move(d));
  }

  // OPEN POINT: the reader of the NSURL layout chosen in GraphBuilder::urlGroups().
  std::optional<Value> urlFromGroups(Groups& gs) {
    const TsValue* hasBase = gs.next("c");
    if (!hasBase) return fail("bad URL");
    if (hasBase->bits != 0) return fail("relative URLs are not supported");
    auto s = element(gs);
    if (!s || !gs.atEnd()) return fail("bad URL");
    if (!s->isString()) return fail("bad URL");
    return Value::url(s->stringValue());
  }

  // The class must consume every group: one left over fails the object just as a null result does.
  std::optional<Value> project(const TsObject& o, const std::string& name) {
    auto cls = ArchiveRegistry::shared().find(name);
    if (!cls) return fail("class " + name + " is not allowed");
    ProjectReader r(*this, o);
    auto obj = cls->decodeSequential(r);
    if (!obj || !r.atEnd()) return fail("bad " + name);
    return Value::object(std::move(obj));
  }

  std::optional<Value> mapObject(const TsObject& o, const std::string& name) {
    Groups gs(o);
    if (name == "NSString" || name == "NSMutableString") return string(gs);
    if (name == "NSNumber") return number(gs);
    if (name == "NSData" || name == "NSMutableData") return data(gs);
    if (name == "NSDate") return date(gs);
    if (name == "NSArray" || name == "NSMutableArray") return array(gs);
    if (name == "NSDictionary" || name == "NSMutableDictionary") return dictionary(gs);
    if (name == "NSURL") return urlFromGroups(gs);
    if (name == "NSNull") return gs.atEnd() ? std::optional<Value>(Value()) : fail("bad NSNull");
    // NSObject and NSValue are in the table but have no mapping, so they are refused here and do
    // not reach the registry.
    if (isBuiltInArchiveClass(name)) return fail("class " + name + " is not mapped to a value");
    return project(o, name);
  }

  const TsGraph& g_;
  const ArchiveLimits& limits_;
  std::vector<std::optional<Memo>> memo_;
  size_t memoCopies_ = 0;
  uint32_t depth_ = 0;
};

}  // namespace

std::optional<TsGraph> sequentialGraphOf(const Value& root, std::string* error) {
  GraphBuilder b;
  auto g = b.build(root);
  if (!g && error) *error = b.error();
  return g;
}

std::optional<Bytes> archiveSequential(const Value& root, std::string* error) {
  auto g = sequentialGraphOf(root, error);
  if (!g) return std::nullopt;
  return writeTypedStream(*g, error);
}

// Maps a single object of a graph the caller already holds. A negative index gives a null Value,
// and one past the last object is an error.
std::optional<Value> valueOfSequentialObject(const TsGraph& graph, int32_t objectIndex, size_t inputSize,
                                             std::string* error, const ArchiveLimits& limits) {
  ValueMapper m(graph, inputSize, limits);
  auto v = m.object(objectIndex);
  if (!v && error) *error = m.error();
  return v;
}

std::optional<Value> unarchiveSequential(std::span<const uint8_t> bytes, std::string* error,
                                         const ArchiveLimits& limits) {
  // The allowance is optional and may already carry other charges, so the cost of the graph is
  // measured as a difference.
  const uint64_t before = limits.allowance ? limits.allowance->charged() : 0;
  auto g = readTypedStream(bytes, error, limits);
  if (!g) return std::nullopt;
  const uint64_t graphCost = limits.allowance ? limits.allowance->charged() - before : 0;
  std::optional<Value> v;
  size_t memoCopies = 0;
  {
    // The mapper lives in its own block so that its memos are freed before their cost is given
    // back below; the memoCopies total is read out while it still exists.
    ValueMapper m(*g, bytes.size(), limits);
    v = m.root();
    if (!v && error) *error = m.error();
    memoCopies = m.memoCopies();
  }
  // Once the value is made, the graph and the mapping's memos are gone: what stays charged
  // is what the value holds.
  g.reset();
  // If the graph cost 500 and the mapping 300, of which 120 were memo copies, 620 is returned and
  // 180 stays charged for the value.
  if (limits.allowance) limits.allowance->refund(graphCost + memoCopies);
  return v;
}

}  // namespace ha
