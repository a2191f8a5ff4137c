/*
 * Keeps one property list file as a cached dictionary and writes changes back. The typed getters
 * run through typed and copyValue to synchronize, which rereads the file only when its stamp has
 * changed, and then take the value from the cache. setValues takes a lock file, merges the changes
 * into the file's current content, writes it whole and refreshes the cache. mutex_ guards the
 * cache between threads, while the flock orders writers in different processes.
 */
#include "platform/preference_domain.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/console_log.h"
#include "base/plist.h"
#include "platform/file_utilities.h"
#include "platform/system_paths.h"

namespace ha {
namespace {

constexpr size_t kMaxDomainBytes = size_t(16) << 20;

// Reads errno, so it must be called before another call can change it.
std::string systemError(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// An exclusive flock held for the life of the object.
class DomainLock {
 public:
  // Waits until other holders let go, retrying when a signal interrupts the wait. The lock file is
  // created when missing and stays in place afterwards. Failure shows only through held().
  explicit DomainLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~DomainLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
  }
  DomainLock(const DomainLock&) = delete;
  DomainLock& operator=(const DomainLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Plain functions, so that typed can take any of them as a pointer and check the type before a
// getter unpacks the value.
bool acceptsString(const Value& v) { return v.isString(); }
bool acceptsNumber(const Value& v) { return v.isNumber(); }
bool acceptsData(const Value& v) { return v.isData(); }
bool acceptsDate(const Value& v) { return v.isDate(); }
bool acceptsArray(const Value& v) { return v.isArray(); }
bool acceptsDictionary(const Value& v) { return v.isDictionary(); }

}  // namespace

PreferenceDomain::PreferenceDomain(std::string name)
    : PreferenceDomain(std::move(name), SystemPaths::get(SystemPath::PrefsDir)) {}

PreferenceDomain::PreferenceDomain(std::string name, std::string folder)
    : name_(std::move(name)), folder_(std::move(folder)) {
  // A domain name is a reverse-DNS word, never a path.
  if (name_.empty() || name_.front() == '.' || name_.find('/') != std::string::npos) name_ = "invalid";
  // Built after the name check, so a refused name leads to invalid.plist inside the folder.
  path_ = folder_ + "/" + name_ + ".plist";
}

// When stat fails the default stamp is returned. Device, inode and nanoseconds reveal a replaced
// or rewritten file even when its size is the same.
PreferenceDomain::FileStamp PreferenceDomain::stampOf(const std::string& path) {
  FileStamp s;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.mtimeSec = st.st_mtim.tv_sec;
  s.mtimeNsec = st.st_mtim.tv_nsec;
  return s;
}

Value::Dictionary PreferenceDomain::readFile() const {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno != ENOENT) logError("Preferences: %s", systemError("cannot open", path_).c_str());
    return {};
  }
  Bytes bytes;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= kMaxDomainBytes) {
    bytes.resize(size_t(st.st_size));
    size_t done = 0;
    // One read may deliver less than asked for, so it is repeated until the buffer is full. If the
    // file has shrunk since fstat, read returns 0 and the buffer is cut to what arrived.
    while (done < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += size_t(n);
    }
    bytes.resize(done);
  }
  ::close(fd);
  if (bytes.empty()) return {};
  std::string why;
  auto parsed = parsePropertyList(bytes, &why);
  if (!parsed || !parsed->isDictionary()) {
    logError("Preferences: %s is not a dictionary property list%s%s", path_.c_str(), why.empty() ? "" : ": ",
             why.c_str());
    return {};
  }
  return std::move(parsed->dictionaryValue());
}

void PreferenceDomain::synchronize() {
  std::lock_guard<std::mutex> g(mutex_);
  // The stamp is taken before the read: a change racing with the read gives a stale stamp,
  // which only causes one more read next time.
  FileStamp now = stampOf(path_);
  // loaded_ forces the first read, when stamp_ does not describe a file yet.
  if (loaded_ && now == stamp_) return;
  values_ = now.exists ? readFile() : Value::Dictionary{};
  stamp_ = now;
  loaded_ = true;
}

// Answers from memory without looking at the file, so it finds nothing before the first load. The
// value is copied under the mutex, and the caller keeps no reference into values_.
std::optional<Value> PreferenceDomain::cachedValue(std::string_view key) const {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// The two steps lock mutex_ one after the other, so another thread may reload in between and the
// value may be newer than this call's own check.
std::optional<Value> PreferenceDomain::copyValue(std::string_view key) {
  synchronize();
  return cachedValue(key);
}

Value::Dictionary PreferenceDomain::copyAll() {
  // Must finish before the lock below is taken: it locks the same mutex, which is not recursive.
  synchronize();
  std::lock_guard<std::mutex> g(mutex_);
  return values_;
}

// A value of the wrong type is reported like a missing key.
std::optional<Value> PreferenceDomain::typed(std::string_view key, bool (*accepts)(const Value&)) {
  auto v = copyValue(key);
  if (!v || !accepts(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> PreferenceDomain::stringValue(std::string_view key) {
  auto v = typed(key, acceptsString);
  if (!v) return std::nullopt;
  return v->stringValue();
}

std::optional<Value> PreferenceDomain::numberValue(std::string_view key) { return typed(key, acceptsNumber); }

// Every value that passes isNumber is converted by boolValue; a string such as "true" gives
// nothing.
std::optional<bool> PreferenceDomain::booleanValue(std::string_view key) {
  auto v = typed(key, acceptsNumber);
  if (!v) return std::nullopt;
  return v->boolValue();
}

std::optional<Bytes> PreferenceDomain::dataValue(std::string_view key) {
  auto v = typed(key, acceptsData);
  if (!v) return std::nullopt;
  return v->dataValue();
}

std::optional<double> PreferenceDomain::dateValue(std::string_view key) {
  auto v = typed(key, acceptsDate);
  if (!v) return std::nullopt;
  return v->dateValue();
}

std::optional<Value::Array> PreferenceDomain::arrayValue(std::string_view key) {
  auto v = typed(key, acceptsArray);
  if (!v) return std::nullopt;
  return v->arrayValue();
}

std::optional<Value::Dictionary> PreferenceDomain::dictionaryValue(std::string_view key) {
  auto v = typed(key, acceptsDictionary);
  if (!v) return std::nullopt;
  return v->dictionaryValue();
}

// All changes go into a single write, and a failure leaves the cache as it was. The folder is made
// first because the lock file lives in it. mutex_ is not held while waiting for the flock, so
// another process's write does not block readers here.
bool PreferenceDomain::setValues(const std::vector<Change>& changes, std::string* error) {
  if (!makeFolderPath(folder_, 0700, true, error)) return false;
  DomainLock lock(path_ + ".lock");
  if (!lock.held()) {
    if (error) *error = systemError("cannot lock", path_ + ".lock");
    return false;
  }
  // Under the lock: start from what the file holds now, not from our cache, so that keys
  // other processes wrote since our last read survive.
  FileStamp before = stampOf(path_);
  Value::Dictionary values = before.exists ? readFile() : Value::Dictionary{};
  // Applied in order, so the last change to a key wins. A change without a value removes the key,
  // and removing an absent key does nothing.
  for (const auto& [key, value] : changes) {
    if (value)
      values[key] = *value;
    else
      values.erase(key);
  }
  std::string why;
  if (!writePropertyListFile(path_, Value(values), PlistFormat::XML, &why)) {
    logError("Preferences: %s", why.c_str());
    if (error) *error = why;
    return false;
  }
  std::lock_guard<std::mutex> g(mutex_);
  values_ = std::move(values);
  // Taken while the lock file is still held, so no other writer using it can come between the
  // write and the stamp. The next synchronize then finds an equal stamp and skips the read.
  stamp_ = stampOf(path_);
  loaded_ = true;
  return true;
}

bool PreferenceDomain::setValue(std::string_view key, std::optional<Value> value, std::string* error) {
  return setValues({Change(std::string(key), std::move(value))}, error);
}

}  // namespace ha
