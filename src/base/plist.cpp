#include "base/plist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/plist_internal.h"

namespace ha {
namespace {

bool startsWith(std::span<const uint8_t> b, std::string_view p) {
  return b.size() >= p.size() && std::memcmp(b.data(), p.data(), p.size()) == 0;
}

// An XML list starts with '<', perhaps after a byte-order mark and blanks.
bool looksLikeXml(std::span<const uint8_t> b) {
  size_t i = startsWith(b, "\xEF\xBB\xBF") ? 3 : 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\r' || b[i] == '\n')) ++i;
  return i < b.size() && b[i] == '<';
}

template <typename T>
std::optional<T> fail(std::string* error, std::string why) {
  if (error) *error = std::move(why);
  return std::nullopt;
}

std::string systemError(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::optional<Value> parsePropertyList(std::span<const uint8_t> bytes, std::string* error, PlistFormat* detected,
                                       const PlistReadLimits& limits) {
  if (bytes.size() > limits.maxInputBytes) return fail<Value>(error, "property list: input too large");
  std::string why;
  std::optional<Value> v;
  if (startsWith(bytes, "bplist")) {
    if (detected) *detected = PlistFormat::Binary;
    v = plist_detail::readBinary(bytes, limits, why);
  } else if (looksLikeXml(bytes)) {
    if (detected) *detected = PlistFormat::XML;
    if (plist_detail::checkXml(bytes, limits, why)) v = plist_detail::readXmlWithLibplist(bytes, why);
  } else {
    why = "not a property list";
  }
  if (!v && error) *error = why;
  return v;
}

std::optional<Bytes> writePropertyList(const Value& value, PlistFormat format, std::string* error) {
  std::string why;
  auto bytes = plist_detail::writeWithLibplist(value, format, why);
  if (!bytes && error) *error = why;
  return bytes;
}

std::optional<Value> readPropertyListFile(const std::string& path, std::string* error, PlistFormat* detected,
                                          const PlistReadLimits& limits) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail<Value>(error, systemError("cannot open", path));
  struct stat st {};
  Bytes bytes;
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && uint64_t(st.st_size) > limits.maxInputBytes) {
    ::close(fd);
    return fail<Value>(error, "property list: " + path + " too large");
  }
  while (ok) {  // to the end, whatever size fstat reported
    uint8_t buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (bytes.size() + size_t(n) > limits.maxInputBytes) {
      ::close(fd);
      return fail<Value>(error, "property list: " + path + " too large");
    }
    bytes.insert(bytes.end(), buf, buf + n);
  }
  if (!ok) {
    std::string why = systemError("cannot read", path);
    ::close(fd);
    return fail<Value>(error, why);
  }
  ::close(fd);
  return parsePropertyList(bytes, error, detected, limits);
}

bool writePropertyListFile(const std::string& path, const Value& value, PlistFormat format, std::string* error) {
  auto bytes = writePropertyList(value, format, error);
  if (!bytes) return false;
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = systemError("cannot create", tmp);
    return false;
  }
  size_t done = 0;
  while (done < bytes->size()) {
    ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  bool ok = done == bytes->size() && ::fsync(fd) == 0;
  std::string why = ok ? "" : systemError("cannot write", tmp);
  if (::close(fd) != 0 && ok) ok = false, why = systemError("cannot write", tmp);
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false, why = systemError("cannot rename to", path);
  if (!ok) {
    ::unlink(tmp.c_str());
    if (error) *error = why;
  }
  return ok;
}

}  // namespace ha
