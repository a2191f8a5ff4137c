#pragma once
// A preference domain: one XML property list per domain in the preferences folder,
// shared by every program of the system (the agent reads what the settings application and
// the helper tool write).
//
// Reads see other processes' writes: before a read the file is looked at again and re-read
// when its inode, size or modification time changed. Writes are read-modify-write under an
// exclusive flock on a lock file beside the domain's file, so two processes (or threads)
// writing different keys lose none; the new contents go to a temporary file that is
// fsynced and renamed over the old one, so a reader never sees half a file.
//
// The folder is made 0700 and the files 0600: preferences hold enciphered credentials.
// A file that is not a property-list dictionary reads as an empty domain.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/value.h"

namespace ha {

class PreferenceDomain {
 public:
  // The domain `name` in the preferences folder (SystemPath::PrefsDir).
  explicit PreferenceDomain(std::string name);
  // The domain `name` in `folder`.
  PreferenceDomain(std::string name, std::string folder);
  PreferenceDomain(const PreferenceDomain&) = delete;
  PreferenceDomain& operator=(const PreferenceDomain&) = delete;

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }

  // Re-reads the file when it changed since it was last read.
  void synchronize();

  // The value as last read, without looking at the file.
  std::optional<Value> cachedValue(std::string_view key) const;
  // synchronize(), then the value.
  std::optional<Value> copyValue(std::string_view key);
  Value::Dictionary copyAll();

  // Typed reads (each synchronizes first): nothing when the key is missing or its value is
  // of another type. Numbers are integers, reals and booleans alike (a boolean is a number
  // to the programs that write these files); a boolean read takes a boolean or a number.
  std::optional<std::string> stringValue(std::string_view key);
  std::optional<Value> numberValue(std::string_view key);
  std::optional<bool> booleanValue(std::string_view key);
  std::optional<Bytes> dataValue(std::string_view key);
  std::optional<double> dateValue(std::string_view key);  // seconds since 2001-01-01 UTC
  std::optional<Value::Array> arrayValue(std::string_view key);
  std::optional<Value::Dictionary> dictionaryValue(std::string_view key);

  // Sets each key (or removes it, for nothing) and keeps every other key as the file holds
  // it at this moment. False, with the reason in *error, when the domain cannot be written.
  using Change = std::pair<std::string, std::optional<Value>>;
  [[nodiscard]] bool setValues(const std::vector<Change>& changes, std::string* error = nullptr);
  [[nodiscard]] bool setValue(std::string_view key, std::optional<Value> value, std::string* error = nullptr);

 private:
  struct FileStamp {
    bool exists = false;
    unsigned long long device = 0, inode = 0;
    long long size = 0, mtimeSec = 0, mtimeNsec = 0;
    bool operator==(const FileStamp&) const = default;
  };
  static FileStamp stampOf(const std::string& path);
  Value::Dictionary readFile() const;
  std::optional<Value> typed(std::string_view key, bool (*accepts)(const Value&));

  std::string name_;
  std::string folder_;
  std::string path_;
  mutable std::mutex mutex_;  // guards values_ and stamp_
  Value::Dictionary values_;
  FileStamp stamp_;
  bool loaded_ = false;
};

// The settings application's domain, read by the agent (any user, current host).
inline constexpr const char* kPrefPaneDomain = "com.velltechnologies.halvoagent.prefPane";

}  // namespace ha
