/*
 * Recognises a property list by its first bytes and passes it to the binary reader or to the
 * libplist path; for writing, the format asked for picks the writer. The file functions wrap
 * these: reading gathers the whole file within the size limit before parsing it, and writing
 * encodes the whole value before the file is replaced. Failures come back as an empty result or
 * false, with the reason put in *error where the caller gave one.
 */
#include "base/plist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/atomic_file_writer.h"
#include "base/plist_internal.h"
#include "base/unique_fd.h"

namespace ha {
namespace {

// The length is compared first, so that memcmp never reads past the end of a short input.
bool startsWith(std::span<const uint8_t> b, std::string_view p) {
  return b.size() >= p.size() && std::memcmp(b.data(), p.data(), p.size()) == 0;
}

// An XML list starts with '<', perhaps after a byte-order mark and blanks.
bool looksLikeXml(std::span<const uint8_t> b) {
  // The mark is skipped once, then any blanks: for EF BB BF 0A 3C, i goes from 3 to 4 and finds
  // the '<'.
  size_t i = startsWith(b, "\xEF\xBB\xBF") ? 3 : 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\r' || b[i] == '\n')) ++i;
  return i < b.size() && b[i] == '<';
}

// T appears only in the result, so callers have to name it, as in fail<Value>.
template <typename T>
std::optional<T> fail(std::string* error, std::string why) {
  if (error) *error = std::move(why);
  return std::nullopt;
}

// An XML list read under an allowance. It has no shared objects, so what reading builds is
// known from the scan: libplist's tree (a node and its data per element, the text copied),
// and beside it the value made from the tree, which stays when the tree goes.
std::optional<Value> readXml(std::span<const uint8_t> bytes, const PlistReadLimits& limits, std::string& why) {
  uint64_t elements = 0;
  // Runs with or without an allowance; the element count it gives is what the charges below are
  // worked out from.
  if (!plist_detail::checkXml(bytes, limits, why, &elements)) return std::nullopt;
  BuildAllowance* const allowance = limits.allowance;
  if (!allowance) return plist_detail::readXmlWithLibplist(bytes, why);
  const uint64_t text = bytes.size();
  // Two heap blocks per element plus the text: 1000 elements are charged as 2000 blocks of 64
  // bytes and the input's size.
  const uint64_t tree = elements * 2 * built_cost::heapBlock(64) + text;
  // Each element a value, in an array that grew to hold it or, with its key, in a dictionary's node.
  const uint64_t values = elements * (2 * sizeof(Value) + 64) + text;
  // Both are charged before libplist builds anything, because the tree and the value exist side by
  // side for a while.
  if (!allowance->charge(tree) || !allowance->charge(values)) {
    why = "XML property list: larger than the memory given to it";
    return std::nullopt;
  }
  auto v = plist_detail::readXmlWithLibplist(bytes, why);
  // The tree is gone by now; the charge for the value stays, as the value does.
  allowance->refund(tree);
  return v;
}

// Takes the reason from errno, so call it before anything else can change that.
std::string systemError(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::optional<Value> parsePropertyList(std::span<const uint8_t> bytes, std::string* error, PlistFormat* detected,
                                       const PlistReadLimits& limits) {
  if (bytes.size() > limits.maxInputBytes) return fail<Value>(error, "property list: input too large");
  std::string why;
  std::optional<Value> v;
  // The version digits are left to the reader: a list with others than 00 counts as binary and
  // fails there as an unknown version.
  if (startsWith(bytes, "bplist")) {
    // Set before parsing, so the caller learns the form even when the list turns out malformed.
    if (detected) *detected = PlistFormat::Binary;
    v = plist_detail::readBinary(bytes, limits, why);
  } else if (looksLikeXml(bytes)) {
    if (detected) *detected = PlistFormat::XML;
    v = readXml(bytes, limits, why);
  } else {
    why = "not a property list";
  }
  if (!v && error) *error = why;
  return v;
}

std::optional<Value> parseBinaryPropertyListAroundData(std::span<const uint8_t> before, const Value& data,
                                                       std::span<const uint8_t> after, std::string* error,
                                                       const PlistReadLimits& limits) {
  if (before.size() + data.dataSize() + after.size() > limits.maxInputBytes)
    return fail<Value>(error, "property list: input too large");
  // The prefix has to lie wholly in `before`; an XML list is refused here.
  if (!startsWith(before, "bplist")) return fail<Value>(error, "not a binary property list");
  std::string why;
  auto v = plist_detail::readBinaryAroundData(before, data, after, limits, why);
  if (!v && error) *error = why;
  return v;
}

std::optional<Bytes> writePropertyList(const Value& value, PlistFormat format, std::string* error) {
  if (format == PlistFormat::Binary) {
    // An empty result here is no error yet: the general writer below then takes the value.
    if (auto scalar = plist_detail::writeLoneScalarBinary(value)) return scalar;
  }
  std::string why;
  auto bytes = format == PlistFormat::Binary ? plist_detail::writeBinary(value, why)
                                             : plist_detail::writeWithLibplist(value, format, why);
  if (!bytes && error) *error = why;
  return bytes;
}

std::optional<Value> readPropertyListFile(const std::string& path, std::string* error, PlistFormat* detected,
                                          const PlistReadLimits& limits) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail<Value>(error, systemError("cannot open", path));
  struct stat st {};
  Bytes bytes;
  bool ok = ::fstat(fd.get(), &st) == 0;
  // Refuses a file already known to be too large before reading any of it; the check in the loop
  // catches one that grows or reports too small a size.
  if (ok && uint64_t(st.st_size) > limits.maxInputBytes)
    return fail<Value>(error, "property list: " + path + " too large");
  while (ok) {  // to the end, whatever size fstat reported
    uint8_t buf[65536];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file, a negative result a failure that is reported after the loop
    // while errno still holds its reason.
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (bytes.size() + size_t(n) > limits.maxInputBytes)
      return fail<Value>(error, "property list: " + path + " too large");
    bytes.insert(bytes.end(), buf, buf + n);
  }
  if (!ok) return fail<Value>(error, systemError("cannot read", path));
  fd.reset();
  return parsePropertyList(bytes, error, detected, limits);
}

bool writePropertyListFile(const std::string& path, const Value& value, PlistFormat format, std::string* error) {
  auto bytes = writePropertyList(value, format, error);
  // When encoding failed, the && stops here and the existing file is left as it was.
  return bytes && writeFileAtomically(path, *bytes, AtomicWriteOptions{}, error);
}

}  // namespace ha
