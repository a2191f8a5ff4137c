#pragma once
// The dictionaries a discrete task and its client exchange: the arguments of a begin
// command, the arguments of each probe and each probe's progress reply, all over one
// vocabulary of short keys. DiscreteTaskArguments gives each key a typed reader and writer.
//
// Reading is forgiving, as the client's platform reads: a flag, integer or real accepts a
// number or a string ("YES", "12"); a count or size accepts numbers only (a string reads
// 0); an object is given only when it has the key's class. Writing stores numbers with the
// C types the client expects (count: unsigned long, size: unsigned long long, integer: int,
// real: double), always, also 0 or NO; writing no object removes the key.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/errors.h"
#include "base/value.h"

namespace ha::tasks {

class DiscreteTaskArguments {
 public:
  DiscreteTaskArguments() = default;
  explicit DiscreteTaskArguments(Value::Dictionary d) : d_(std::move(d)) {}
  // The arguments of a command: a dictionary, or none (every reader then reads its default).
  static DiscreteTaskArguments of(const Value* v) {
    return v && v->isDictionary() ? DiscreteTaskArguments(v->dictionaryValue()) : DiscreteTaskArguments();
  }

  const Value::Dictionary& dictionary() const { return d_; }
  Value value() const { return Value(d_); }

  // "stat": the task status (0, 1, 10, -10).
  int32_t taskStatus() const { return integer("stat"); }
  void setTaskStatus(int32_t v) { setInteger("stat", v); }
  // "err": {"d": domain, "c": code}; code 0 reads as none.
  std::optional<Error> taskError() const;
  void setTaskError(const std::optional<Error>& e);
  // "prog": percent complete.
  double taskProgress() const { return real("prog"); }
  void setTaskProgress(double v) { setReal("prog", v); }
  // "count", "size": the totals.
  uint32_t taskItemCount() const { return count("count"); }
  void setTaskItemCount(uint32_t v) { setCount("count", v); }
  uint64_t taskItemSize() const { return size("size"); }
  void setTaskItemSize(uint64_t v) { setSize("size", v); }
  // "dispCt": items outside packages; "count" when absent.
  uint32_t taskDisplayItemCount() const { return d_.count("dispCt") ? count("dispCt") : taskItemCount(); }
  void setTaskDisplayItemCount(uint32_t v) { setCount("dispCt", v); }
  // "pCount", "pSize", "pDispCt" ("pCount" when absent): done so far.
  uint32_t taskProcessedCount() const { return count("pCount"); }
  void setTaskProcessedCount(uint32_t v) { setCount("pCount", v); }
  uint64_t taskProcessedSize() const { return size("pSize"); }
  void setTaskProcessedSize(uint64_t v) { setSize("pSize", v); }
  uint32_t taskProcessedDisplayCount() const {
    return d_.count("pDispCt") ? count("pDispCt") : taskProcessedCount();
  }
  void setTaskProcessedDisplayCount(uint32_t v) { setCount("pDispCt", v); }
  // "cItemMode", "cItems": which created items to report, and those items.
  int32_t taskCreatedItemCollectionMode() const { return integer("cItemMode"); }
  void setTaskCreatedItemCollectionMode(int32_t v) { setInteger("cItemMode", v); }
  std::optional<Value::Array> taskCreatedItems() const { return objectOf<Value::Array>("cItems", ValueType::Array); }
  void setTaskCreatedItems(const std::optional<Value::Array>& v) { setObject("cItems", v); }
  // Flags of the client's requests and the task's state.
  bool taskShouldAbort() const { return flag("abort"); }
  void setTaskShouldAbort(bool v) { setFlag("abort", v); }
  bool taskShouldPause() const { return flag("pause"); }
  void setTaskShouldPause(bool v) { setFlag("pause", v); }
  bool taskShouldUnPause() const { return flag("unpause"); }
  void setTaskShouldUnPause(bool v) { setFlag("unpause", v); }
  bool taskPreflightComplete() const { return flag("pfDone"); }
  void setTaskPreflightComplete(bool v) { setFlag("pfDone", v); }
  bool taskDestinationExists() const { return flag("dExists"); }
  void setTaskDestinationExists(bool v) { setFlag("dExists", v); }
  bool taskShouldReplaceDestination() const { return flag("dReplace"); }
  void setTaskShouldReplaceDestination(bool v) { setFlag("dReplace", v); }
  bool taskShouldRenameDestination() const { return flag("dRename"); }
  void setTaskShouldRenameDestination(bool v) { setFlag("dRename", v); }
  bool taskShouldHideDestinationExtension() const { return flag("dHideExt"); }
  void setTaskShouldHideDestinationExtension(bool v) { setFlag("dHideExt", v); }
  bool taskShouldCalculateHash() const { return flag("calcHash"); }
  void setTaskShouldCalculateHash(bool v) { setFlag("calcHash", v); }
  bool taskShouldCollectMetadata() const { return flag("collectMD"); }
  void setTaskShouldCollectMetadata(bool v) { setFlag("collectMD", v); }
  bool taskShouldAssertOwnership() const { return flag("dOwner"); }
  void setTaskShouldAssertOwnership(bool v) { setFlag("dOwner", v); }
  bool taskShouldIgnoreAliasFiles() const { return flag("noAlis"); }
  void setTaskShouldIgnoreAliasFiles(bool v) { setFlag("noAlis", v); }
  bool taskShouldIgnoreResourceForks() const { return flag("noRsrc"); }
  void setTaskShouldIgnoreResourceForks(bool v) { setFlag("noRsrc", v); }
  // Names and paths of the destination.
  std::optional<std::string> taskUseDestinationName() const { return text("dUseName"); }
  void setTaskUseDestinationName(const std::optional<std::string>& v) { setObject("dUseName", v); }
  std::optional<std::string> taskUseDestinationPath() const { return text("dUsePath"); }
  void setTaskUseDestinationPath(const std::optional<std::string>& v) { setObject("dUsePath", v); }
  // "data": a piece of an item stream; "hashValue": a content hash.
  std::optional<Bytes> taskData() const { return bytes("data"); }
  void setTaskData(const std::optional<Bytes>& v) { setObject("data", v); }
  // The same piece without copying it: a stream moves each piece on as it is.
  std::shared_ptr<const Bytes> taskSharedData() const;
  void setTaskData(Bytes&& v) { d_["data"] = Value(std::move(v)); }
  std::optional<Bytes> taskHashValue() const { return bytes("hashValue"); }
  void setTaskHashValue(const std::optional<Bytes>& v) { setObject("hashValue", v); }
  // Dates in seconds since 2001-01-01 UTC.
  std::optional<double> taskCreationTimestamp() const { return date("cTimestamp"); }
  void setTaskCreationTimestamp(const std::optional<double>& v) { setDate("cTimestamp", v); }
  std::optional<double> taskModificationTimestamp() const { return date("mTimestamp"); }
  void setTaskModificationTimestamp(const std::optional<double>& v) { setDate("mTimestamp", v); }
  std::optional<Value::Dictionary> taskMetadata() const {
    return objectOf<Value::Dictionary>("metadata", ValueType::Dictionary);
  }
  void setTaskMetadata(const std::optional<Value::Dictionary>& v) { setObject("metadata", v); }
  // Buffer sizes.
  uint32_t taskBufferSize() const { return count("bufferSize"); }
  void setTaskBufferSize(uint32_t v) { setCount("bufferSize", v); }
  uint32_t taskAvailableDataSize() const { return count("availDataSize"); }
  void setTaskAvailableDataSize(uint32_t v) { setCount("availDataSize", v); }
  uint32_t taskRequestDataSize() const { return count("reqDataSize"); }
  void setTaskRequestDataSize(uint32_t v) { setCount("reqDataSize", v); }

 private:
  const Value* find(std::string_view key) const;
  bool flag(std::string_view key) const;
  uint32_t count(std::string_view key) const;
  uint64_t size(std::string_view key) const;
  int32_t integer(std::string_view key) const;
  double real(std::string_view key) const;
  std::optional<std::string> text(std::string_view key) const;
  std::optional<Bytes> bytes(std::string_view key) const;
  std::optional<double> date(std::string_view key) const;
  template <class T>
  std::optional<T> objectOf(std::string_view key, ValueType type) const {
    const Value* v = find(key);
    if (!v || v->type() != type) return std::nullopt;
    if constexpr (std::is_same_v<T, Value::Array>)
      return v->arrayValue();
    else
      return v->dictionaryValue();
  }

  void setFlag(std::string_view key, bool v) { d_[std::string(key)] = Value::boolean(v); }
  void setCount(std::string_view key, uint32_t v) { d_[std::string(key)] = Value::uinteger(v, NumType::ULong); }
  void setSize(std::string_view key, uint64_t v) { d_[std::string(key)] = Value::uinteger(v, NumType::ULongLong); }
  void setInteger(std::string_view key, int32_t v) { d_[std::string(key)] = Value::integer(v, NumType::Int); }
  void setReal(std::string_view key, double v) { d_[std::string(key)] = Value::real(v); }
  void setDate(std::string_view key, const std::optional<double>& v);
  template <class T>
  void setObject(std::string_view key, const std::optional<T>& v) {
    if (v)
      d_[std::string(key)] = Value(*v);
    else
      d_.erase(std::string(key));
  }

  Value::Dictionary d_;
};

}  // namespace ha::tasks
