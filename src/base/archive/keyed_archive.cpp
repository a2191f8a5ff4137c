/*
 * Converts a Value tree to the keyed property-list form and back. KeyedBuilder flattens the tree
 * into one object list and replaces nested values with UIDs, sharing strings and class
 * dictionaries. For reading, KeyedWalker checks the frame and looks objects up by UID under memo,
 * cycle, depth and budget checks; KeyedMapper sits on top and builds Values by class name, while
 * resolve() expands UIDs whatever the class. Registered project classes join in through small
 * adapters that call back into the builder or mapper. The walker keeps pointers into the archive,
 * so the archive has to outlive it.
 */
#include "base/archive/keyed_archive.h"

#include <map>

#include "base/archive/archive_registry.h"
#include "base/archive/foundation_classes.h"

namespace ha {

namespace {

constexpr int64_t kKeyedArchiveVersion = 100000;

// A keyed class dictionary holds names alone, so the versions in the chain are dropped here.
std::vector<Value> classNames(const std::vector<ArchiveClassName>& chain) {
  std::vector<Value> names;
  for (const ArchiveClassName& c : chain) names.push_back(Value(c.name));
  return names;
}

// ---------------------------------------------------------------------------------------
// Value -> archive. Objects are numbered as the platform's archiver numbers them: an
// object first, then what it refers to, then its class dictionary.

class KeyedBuilder {
 public:
  // "$null" goes in first so that UID 0 can stand for nil. For the array ["a"] the list becomes
  // "$null" 0, the array 1, "a" 2 and the NSMutableArray class dictionary 3, with UID 1 as the
  // root. objects_ is moved into the result, so a builder serves one call.
  std::optional<Value> build(const Value& root) {
    objects_.push_back(Value("$null"));
    auto uid = encode(root);
    if (!uid) return std::nullopt;
    Value archive = Value::dictionary();
    archive.set("$archiver", Value("NSKeyedArchiver"));
    archive.set("$version", Value(kKeyedArchiveVersion));
    archive.set("$top", Value::dictionary({{"root", Value::uid(*uid)}}));
    archive.set("$objects", Value::array(std::move(objects_)));
    return archive;
  }

  const std::string& error() const { return error_; }

  // Keeps the first message, so the general errors reported while the recursion unwinds do not
  // replace the cause.
  std::nullopt_t fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return std::nullopt;
  }

  // Strings, numbers and data stand in the list as themselves; the other kinds become a dictionary
  // with a "$class". Equal strings share one UID, while equal numbers or data get an entry each.
  std::optional<uint64_t> encode(const Value& v) {
    switch (v.type()) {
      case ValueType::String: {
        auto it = strings_.find(v.stringValue());
        if (it != strings_.end()) return it->second;
        uint64_t uid = add(v);
        strings_.emplace(v.stringValue(), uid);
        return uid;
      }
      case ValueType::Boolean:
      case ValueType::Integer:
      case ValueType::Real:
      case ValueType::Data:
        return add(v);
      case ValueType::UID:
        return fail("a UID cannot be archived as a value");
      default:
        break;
    }
    if (++depth_ > kMaxDepth) return fail("value nested too deeply");
    // A blank entry reserves the UID before the contents are encoded, which puts the object ahead
    // of what it refers to. It is filled in by index afterwards, because add() can reallocate the
    // vector in between.
    uint64_t uid = add(Value());
    Value::Dictionary d;
    std::vector<ArchiveClassName> chain;
    if (!contents(v, d, chain)) return std::nullopt;
    d["$class"] = Value::uid(classUid(chain));
    objects_[uid] = Value::dictionary(std::move(d));
    --depth_;
    return uid;
  }

 private:
  // Lets a registered class write its members into the dictionary of the object being built.
  // Nested values go through the builder's own encode(), so they share its UIDs, string table and
  // depth count.
  class ProjectWriter final : public KeyedArchiveWriter {
   public:
    ProjectWriter(KeyedBuilder& b, Value::Dictionary& d) : b_(b), d_(d) {}
    bool encode(std::string_view key, const Value& v) override {
      // Keys with a leading '$' belong to the archive: a member called "$class" would be
      // overwritten when the builder sets the real one after contents(). The comma records the
      // error and yields false.
      if (key.empty() || key[0] == '$') return b_.fail("reserved key in an archived object"), false;
      // Numbers go inline, as encodeInt:forKey: and encodeBool:forKey: store them; the
      // reader accepts them by reference too.
      if (v.isNumber()) {
        d_.insert_or_assign(std::string(key), v);
        return true;
      }
      auto uid = b_.encode(v);
      if (!uid) return false;
      d_.insert_or_assign(std::string(key), Value::uid(*uid));
      return true;
    }

   private:
    KeyedBuilder& b_;
    Value::Dictionary& d_;
  };

  uint64_t add(Value v) {
    objects_.push_back(std::move(v));
    return objects_.size() - 1;
  }

  std::optional<Value> uidArray(const Value::Array& values) {
    Value::Array uids;
    for (const Value& e : values) {
      auto u = encode(e);
      if (!u) return std::nullopt;
      uids.push_back(Value::uid(*u));
    }
    return Value::array(std::move(uids));
  }

  // Fills d with the members of one object and chain with its classes, nearest first. A project
  // object takes its chain from the registry; the other kinds find theirs by value type.
  bool contents(const Value& v, Value::Dictionary& d, std::vector<ArchiveClassName>& chain) {
    if (!v.isObject()) chain = foundationClassChain(foundationClassFor(v.type()));
    switch (v.type()) {
      case ValueType::Null:
        return true;
      case ValueType::Date:
        d["NS.time"] = Value(v.dateValue());
        return true;
      case ValueType::URL: {
        auto s = encode(Value(v.stringValue()));
        if (!s) return false;
        // UID 0 is "$null" and says that there is no base URL. The reader's url() accepts this or
        // a missing key.
        d["NS.base"] = Value::uid(0);
        d["NS.relative"] = Value::uid(*s);
        return true;
      }
      case ValueType::Array: {
        auto objects = uidArray(v.arrayValue());
        if (!objects) return false;
        d["NS.objects"] = std::move(*objects);
        return true;
      }
      case ValueType::Dictionary: {
        Value::Array keys, values;
        // One pass fills both lists, so keys and values pair up by position. All keys are numbered
        // before the values: with {"a": 1, "b": 2} as the root, the dictionary is 1, the keys 2
        // and 3, the values 4 and 5, and the class 6.
        for (const auto& [k, e] : v.dictionaryValue()) {
          keys.push_back(Value(k));
          values.push_back(e);
        }
        auto k = uidArray(keys);
        if (!k) return false;
        auto o = uidArray(values);
        if (!o) return false;
        d["NS.keys"] = std::move(*k);
        d["NS.objects"] = std::move(*o);
        return true;
      }
      case ValueType::Object: {
        auto obj = v.objectValue();
        auto cls = obj ? ArchiveRegistry::shared().find(obj->archiveClassName()) : nullptr;
        if (!cls) return fail("class not registered for archiving"), false;
        chain = cls->chain;
        ProjectWriter w(*this, d);
        // A class that reports failure without a message gets this general one; a message already
        // set further in stays.
        return cls->encodeKeyed(*obj, w) || (fail("object could not be archived"), false);
      }
      default:
        break;
    }
    return fail("value has no keyed archive form"), false;
  }

  // One class dictionary serves all instances of a class name. The chain must hold at least one
  // class, since front() is read unchecked.
  uint64_t classUid(const std::vector<ArchiveClassName>& chain) {
    auto it = classes_.find(chain.front().name);
    if (it != classes_.end()) return it->second;
    uint64_t uid = add(
        Value::dictionary({{"$classname", Value(chain.front().name)}, {"$classes", Value::array(classNames(chain))}}));
    classes_.emplace(chain.front().name, uid);
    return uid;
  }

  // Limits the recursion in encode(): the 1025th open level is refused. Strings, numbers and data
  // return before the count, so they add no level.
  static constexpr int kMaxDepth = 1024;
  Value::Array objects_;
  // Strings and classes have separate tables because the string "NSArray" and the class of that
  // name are different entries in the list.
  std::map<std::string, uint64_t, std::less<>> strings_;
  std::map<std::string, uint64_t, std::less<>> classes_;
  int depth_ = 0;
  std::string error_;
};

// ---------------------------------------------------------------------------------------
// archive -> Value, and the generic resolution. Both share the checks: UIDs in range, no
// object reached again while it is being decoded, depth and the allocation budget.

class KeyedWalker : public ArchiveDecodeState {
 public:
  // The limits are held by reference and must outlive the walker.
  KeyedWalker(size_t inputSize, const ArchiveLimits& limits)
      : ArchiveDecodeState(limits, inputSize), limits_(limits) {}

  // Checks the archive's frame and finds its root UID.
  std::optional<uint64_t> open(const Value& archive) {
    const Value* archiver = archive.find("$archiver");
    const Value* version = archive.find("$version");
    const Value* top = archive.find("$top");
    const Value* objects = archive.find("$objects");
    if (!archive.isDictionary() || !archiver || archiver->stringValue() != "NSKeyedArchiver" || !archiver->isString())
      return fail("not a keyed archive");
    // The version has to be present and an integer; its value is not compared with the one the
    // builder writes.
    if (!version || !version->isInteger()) return fail("keyed archive without a version");
    if (!top || !top->isDictionary() || !objects || !objects->isArray() || objects->count() == 0)
      return fail("keyed archive without objects");
    // Points into the caller's archive without copying it. state_ gets one slot per object, so a
    // UID that passes the range check in object() indexes both.
    objects_ = &objects->arrayValue();
    state_.assign(objects_->size(), {});
    top_ = top;
    const Value* root = top->find("root");
    if (!root || !root->isUID()) return fail("keyed archive without a root");
    return root->uidValue();
  }

  const Value& top() const { return *top_; }

  // What a value costs by itself: one Value plus the bytes of a string or of data. For a container
  // this leaves out the elements, as the objects it refers to are charged when they are visited.
  static size_t ownSize(const Value& v) {
    return sizeof(Value) + (v.isString() ? v.stringValue().size() : v.isData() ? v.dataValue().size() : 0);
  }

  // The object a UID names, decoded by `decode`, memoized and charged again on every reuse.
  template <typename Decode>
  std::optional<Value> object(uint64_t uid, Decode&& decode) {
    if (uid >= objects_->size()) return fail("UID out of range");
    State& s = state_[uid];
    if (s.memo) {
      // Reuse is charged in full, as if the object were built again: one of weight 40 reached
      // three times costs 120. A graph whose levels each name the next one twice doubles its
      // charge at every level and so runs into the budget.
      if (!charge(s.weight)) return std::nullopt;
      return *s.memo;
    }
    // The mark is set while the object is being decoded further up the stack, so meeting it again
    // means a cycle. No memo exists yet at that point, which is why the memo can be tested first.
    if (s.busy) return fail("object refers to itself");
    if (depth_ >= limits_.maxDepth) return fail("objects nested too deeply");
    // The weight is everything charged from here to the end of the decode, nested objects
    // included.
    const size_t before = charged();
    s.busy = true;
    ++depth_;
    auto v = decode((*objects_)[uid], uid);
    --depth_;
    state_[uid].busy = false;
    if (!v) return std::nullopt;
    state_[uid].weight = charged() - before;
    state_[uid].memo = *v;
    return v;
  }

  // The generic graph: every UID replaced by its object, recursively.
  std::optional<Value> resolve(const Value& v) {
    if (!charge(ownSize(v))) return std::nullopt;
    // UID 0 gets no special treatment here: it resolves to whatever entry 0 holds, normally the
    // string "$null", where KeyedMapper would give a null Value.
    if (v.isUID()) return object(v.uidValue(), [this](const Value& o, uint64_t) { return resolve(o); });
    if (v.isArray()) {
      // References and containers both count as levels. With "$top" holding a UID that names an
      // array, the depth is 1 inside "$top", 2 inside the object and 3 inside the array.
      if (depth_ >= limits_.maxDepth) return fail("objects nested too deeply");
      Value::Array out;
      ++depth_;
      for (const Value& e : v.arrayValue()) {
        auto r = resolve(e);
        if (!r) return std::nullopt;
        out.push_back(std::move(*r));
      }
      --depth_;
      return Value::array(std::move(out));
    }
    if (v.isDictionary()) {
      if (depth_ >= limits_.maxDepth) return fail("objects nested too deeply");
      Value::Dictionary out;
      ++depth_;
      for (const auto& [k, e] : v.dictionaryValue()) {
        auto r = resolve(e);
        if (!r) return std::nullopt;
        out.emplace(k, std::move(*r));
      }
      --depth_;
      return Value::dictionary(std::move(out));
    }
    return v;
  }

  // Has no range check; the caller compares the UID with objectCount() first.
  const Value& objectAt(uint64_t uid) const { return (*objects_)[uid]; }
  size_t objectCount() const { return objects_->size(); }

 private:
  // busy covers the time of the decode; memo and weight are set once it has succeeded, and a
  // failed decode leaves no memo.
  struct State {
    bool busy = false;
    std::optional<Value> memo;
    size_t weight = 0;
  };
  const ArchiveLimits& limits_;
  const Value::Array* objects_ = nullptr;
  const Value* top_ = nullptr;
  std::vector<State> state_;
  uint32_t depth_ = 0;
};

// Builds Values from archived objects by class name. Its one member is the walker, whose object()
// does the memo, cycle and depth work and calls back into mapObject().
class KeyedMapper {
 public:
  explicit KeyedMapper(KeyedWalker& w) : w_(w) {}

  std::optional<Value> value(uint64_t uid) {
    if (uid == 0) return Value();  // "$null"
    return w_.object(uid, [this](const Value& o, uint64_t) { return mapObject(o); });
  }

 private:
  class ProjectReader final : public KeyedArchiveReader {
   public:
    ProjectReader(KeyedMapper& m, const Value& d) : m_(m), d_(d) {}
    std::vector<std::string> keys() const override {
      std::vector<std::string> k;
      // Hides the archive's own entries, such as "$class", from the project class, as contains()
      // does.
      for (const auto& [key, v] : d_.dictionaryValue())
        if (key.empty() || key[0] != '$') k.push_back(key);
      return k;
    }
    bool contains(std::string_view key) const override { return !key.starts_with('$') && d_.find(key); }
    std::optional<Value> decode(std::string_view key) override {
      // A missing key gives nothing but leaves failed_ alone, so a class can treat the member as
      // optional. A member that is there but does not decode sets it, and project() then refuses
      // the object even if the class ignored the result.
      const Value* v = contains(key) ? d_.find(key) : nullptr;
      if (!v) return std::nullopt;
      std::optional<Value> out;
      if (v->isUID())
        out = m_.value(v->uidValue());
      else if (v->isArray() || v->isDictionary())
        out = m_.w_.fail("container stored inline in an object");
      else
        out = *v;
      failed_ = failed_ || !out;
      return out;
    }
    bool failed() const override { return failed_; }

   private:
    KeyedMapper& m_;
    const Value& d_;
    bool failed_ = false;
  };

  // Takes a reference and nothing else. A reference to UID 0 comes back as a null Value, so
  // callers still check the type.
  std::optional<Value> member(const Value& d, std::string_view key) {
    const Value* v = d.find(key);
    if (!v || !v->isUID()) return w_.fail(std::string("missing ") + std::string(key));
    return value(v->uidValue());
  }

  std::optional<Value::Array> members(const Value& d, std::string_view key) {
    const Value* v = d.find(key);
    if (!v || !v->isArray()) return w_.fail(std::string("missing ") + std::string(key));
    Value::Array out;
    for (const Value& e : v->arrayValue()) {
      // UID 0 is no valid element: the builder writes a null inside a container as a reference to
      // an NSNull object.
      if (!e.isUID() || e.uidValue() == 0) return w_.fail("bad element reference");
      auto m = value(e.uidValue());
      if (!m) return std::nullopt;
      out.push_back(std::move(*m));
    }
    return out;
  }

  std::optional<Value> dictionary(const Value& d) {
    auto keys = members(d, "NS.keys");
    if (!keys) return std::nullopt;
    auto objects = members(d, "NS.objects");
    if (!objects) return std::nullopt;
    // Checked ahead of the loop, which reads both lists with the same index.
    if (keys->size() != objects->size()) return w_.fail("keys and objects differ in number");
    Value::Dictionary out;
    for (size_t i = 0; i < keys->size(); ++i) {
      if (!(*keys)[i].isString()) return w_.fail("dictionary key is not a string");
      out.insert_or_assign((*keys)[i].stringValue(), std::move((*objects)[i]));
    }
    return Value::dictionary(std::move(out));
  }

  // NS.string and NS.data: held inline or by reference.
  std::optional<Value> plainMember(const Value& d, std::string_view key, bool (Value::*is)() const) {
    const Value* v = d.find(key);
    std::optional<Value> m;
    if (v && v->isUID())
      m = member(d, key);
    else if (v)
      m = *v;
    // The member test passed in, such as &Value::isString, catches a value of the wrong type
    // whichever way it was stored.
    if (!m || !((*m).*is)()) return w_.fail("bad " + std::string(key));
    return m;
  }

  std::optional<Value> url(const Value& d) {
    const Value* base = d.find("NS.base");
    if (base && !(base->isUID() && base->uidValue() == 0)) return w_.fail("relative URLs are not supported");
    auto s = member(d, "NS.relative");
    if (!s || !s->isString()) return w_.fail("bad URL");
    return Value::url(s->stringValue());
  }

  // The registered class pulls its members through the reader, which may recurse into further
  // objects. A name that is not in the registry is refused.
  std::optional<Value> project(const Value& d, const std::string& name) {
    auto cls = ArchiveRegistry::shared().find(name);
    if (!cls) return w_.fail("class " + name + " is not allowed");
    ProjectReader r(*this, d);
    auto obj = cls->decodeKeyed(r);
    if (!obj || r.failed()) return w_.fail("bad " + name);
    return Value::object(std::move(obj));
  }

  std::optional<Value> mapObject(const Value& o) {
    if (!w_.charge(KeyedWalker::ownSize(o))) return std::nullopt;
    if (o.isString() || o.isNumber() || o.isData() || o.isDate()) return o;
    const Value* cls = o.isDictionary() ? o.find("$class") : nullptr;
    // The range test has to come before objectAt(), which does none of its own.
    if (!cls || !cls->isUID() || cls->uidValue() >= w_.objectCount()) return w_.fail("archived object without a class");
    const Value* name = w_.objectAt(cls->uidValue()).find("$classname");
    if (!name || !name->isString()) return w_.fail("archived class without a name");
    // "$classname" alone decides the mapping. "$classes" is not consulted, so an unknown subclass
    // is not read as its superclass.
    const std::string& n = name->stringValue();
    if (n == "NSDictionary" || n == "NSMutableDictionary") return dictionary(o);
    if (n == "NSArray" || n == "NSMutableArray") {
      auto a = members(o, "NS.objects");
      if (!a) return std::nullopt;
      return Value::array(std::move(*a));
    }
    if (n == "NSString" || n == "NSMutableString") return plainMember(o, "NS.string", &Value::isString);
    if (n == "NSData" || n == "NSMutableData") return plainMember(o, "NS.data", &Value::isData);
    if (n == "NSDate") {
      const Value* t = o.find("NS.time");
      if (!t || !(t->isReal() || t->isInteger())) return w_.fail("bad NSDate");
      return Value::date(t->doubleValue());
    }
    if (n == "NSURL") return url(o);
    if (n == "NSNull") return Value();
    // Table names without a mapping here, such as NSObject or NSNumber, stop at this point and are
    // not looked up in the registry.
    if (isBuiltInArchiveClass(n)) return w_.fail("class " + n + " is not mapped to a value");
    return project(o, n);
  }

  KeyedWalker& w_;
};

}  // namespace

std::optional<Value> keyedArchiveOf(const Value& root, std::string* error) {
  KeyedBuilder b;
  auto a = b.build(root);
  if (!a && error) *error = b.error();
  return a;
}

std::optional<Value> valueOfKeyedArchive(const Value& archive, size_t inputSize, std::string* error,
                                         const ArchiveLimits& limits) {
  KeyedWalker w(inputSize, limits);
  std::optional<Value> v;
  // Tests whether a UID was found, not its value: a root of UID 0 passes and gives a null Value.
  if (auto root = w.open(archive)) {
    KeyedMapper m(w);
    v = m.value(*root);
  }
  if (!v && error) *error = w.error();
  return v;
}

std::optional<Value> resolveKeyedArchive(const Value& archive, size_t inputSize, std::string* error,
                                         const ArchiveLimits& limits) {
  KeyedWalker w(inputSize, limits);
  std::optional<Value> v;
  // Starts from the whole "$top", so the result is a dictionary with "root" and any entries beside
  // it. open() insists on a root UID all the same.
  if (w.open(archive)) v = w.resolve(w.top());
  if (!v && error) *error = w.error();
  return v;
}

std::optional<Bytes> archiveKeyed(const Value& root, std::string* error) {
  auto a = keyedArchiveOf(root, error);
  if (!a) return std::nullopt;
  return writePropertyList(*a, PlistFormat::Binary, error);
}

std::optional<Value> unarchiveKeyed(std::span<const uint8_t> bytes, std::string* error, const ArchiveLimits& limits) {
  // The property-list parse gets the same depth limit and the same allowance as the mapping that
  // follows.
  PlistReadLimits plistLimits;
  plistLimits.maxDepth = limits.maxDepth;
  plistLimits.allowance = limits.allowance;
  auto archive = parsePropertyList(bytes, error, nullptr, plistLimits);
  if (!archive) return std::nullopt;
  return valueOfKeyedArchive(*archive, bytes.size(), error, limits);
}

}  // namespace ha
