#pragma once
// The process-wide registry of project classes that archives may carry
// (VLUserGroupMapper, VLFFSEventQuery, ...). A class registers its name, its superclass
// chain and how it writes and reads itself in both archive kinds. Decoding builds only
// built-in Foundation classes and registered ones: the registry is the allow-list.
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/archive/typedstream_graph.h"
#include "base/value.h"

namespace ha {

// What a class's sequential encoder writes through: its typed groups in order.
class SequentialArchiveWriter {
 public:
  virtual ~SequentialArchiveWriter() = default;
  // One "@" group holding the value as an object.
  virtual bool writeObject(const Value& v) = 0;
  // A group of non-object values (no '@' or '#' in its encoding).
  virtual bool writeGroup(TsGroup group) = 0;
};

// What a class's sequential decoder reads from: its typed groups in order. Decoding fails
// unless the decoder consumed every group.
class SequentialArchiveReader {
 public:
  virtual ~SequentialArchiveReader() = default;
  virtual bool atEnd() const = 0;
  // The next group; nullptr at the end.
  virtual const TsGroup* nextGroup() = 0;
  // The next group, which must be one "@" value, mapped to a value.
  virtual std::optional<Value> readObject() = 0;
};

class KeyedArchiveWriter {
 public:
  virtual ~KeyedArchiveWriter() = default;
  // Keys beginning with "$" belong to the archive format and are refused.
  virtual bool encode(std::string_view key, const Value& v) = 0;
};

class KeyedArchiveReader {
 public:
  virtual ~KeyedArchiveReader() = default;
  // The object's own keys (those not beginning with "$").
  virtual std::vector<std::string> keys() const = 0;
  virtual bool contains(std::string_view key) const = 0;
  // Nothing when the key is absent or its value cannot be decoded (see failed()).
  virtual std::optional<Value> decode(std::string_view key) = 0;
  virtual bool failed() const = 0;
};

struct ArchiveClassName {
  std::string name;
  int64_t version = 0;
};

struct ArchiveClass {
  // The class, then its superclasses, nearest first; "NSObject" closes the chain when
  // the list does not end with it.
  std::vector<ArchiveClassName> chain;
  std::function<bool(const Archivable&, SequentialArchiveWriter&)> encodeSequential;
  std::function<std::shared_ptr<Archivable>(SequentialArchiveReader&)> decodeSequential;
  std::function<bool(const Archivable&, KeyedArchiveWriter&)> encodeKeyed;
  std::function<std::shared_ptr<Archivable>(KeyedArchiveReader&)> decodeKeyed;

  const std::string& name() const { return chain.front().name; }
};

// A class whose archived content is one dictionary: the sequential form holds it as one
// object, the keyed form as the object's own keys.
ArchiveClass dictionaryArchiveClass(
    std::vector<ArchiveClassName> chain, std::function<Value::Dictionary(const Archivable&)> toDictionary,
    std::function<std::shared_ptr<Archivable>(const Value::Dictionary&)> fromDictionary);

class ArchiveRegistry {
 public:
  static ArchiveRegistry& shared();

  // False when the chain is empty, lacks a callback, or names a built-in class or one
  // registered before.
  bool add(ArchiveClass c);
  std::shared_ptr<const ArchiveClass> find(std::string_view name) const;
  bool remove(std::string_view name);  // for tests

 private:
  mutable std::shared_mutex lock_;
  std::map<std::string, std::shared_ptr<const ArchiveClass>, std::less<>> classes_;
};

// Foundation classes both codecs build themselves (NSString, NSDictionary, ...).
bool isBuiltInArchiveClass(std::string_view name);

}  // namespace ha
