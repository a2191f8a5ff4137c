#include "filemanager/ops/unique_names.h"

#include <cstdio>
#include <limits>
#include <mutex>

#include "base/errors.h"
#include "base/utf8.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/ops/path_names.h"
#include "filemanager/ops/paths.h"

namespace ha::ops {
namespace {

constexpr size_t kMaxNameBytes = 255;  // NAME_MAX of every Linux file system

size_t utf16Length(std::u32string_view s) {
  size_t n = 0;
  for (char32_t c : s) n += c > 0xFFFF ? 2 : 1;
  return n;
}

size_t utf8Length(std::u32string_view s) {
  size_t n = 0;
  for (char32_t c : s) n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  return n;
}

// A name's text in UTF-16 units and UTF-8 bytes, both of which must stay within bounds.
struct Size {
  size_t units = 0, bytes = 0;
  static Size of(std::u32string_view s) { return {utf16Length(s), utf8Length(s)}; }
  Size operator+(Size o) const { return {units + o.units, bytes + o.bytes}; }
  bool within(size_t maxUnits) const { return units <= maxUnits && bytes <= kMaxNameBytes; }
};

// Base and extension by the platform's rule: the extension follows the last dot, which
// must not be the name's first character; an empty extension counts as none.
void splitExtension(std::u32string_view name, std::u32string& base, std::u32string& ext) {
  const size_t dot = name.rfind(U'.');
  base = name;
  ext.clear();
  if (dot == std::u32string_view::npos || dot == 0) return;
  base = name.substr(0, dot);
  ext = name.substr(dot + 1);
}

// Makes the numbered names of one search. The base stays shortened from one number to the
// next, as the suffix only grows.
class Composer {
 public:
  Composer(std::u32string base, std::u32string ext, size_t maxUnits)
      : base_(std::move(base)), ext_(std::move(ext)), maxUnits_(maxUnits) {}

  std::optional<std::string> compose(uint32_t n) {
    const std::string suffixText = uniqueNameSuffix(n);
    const std::u32string suffix(suffixText.begin(), suffixText.end());  // ASCII
    const Size suffixSize = Size::of(suffix);
    if (base_.empty()) return std::nullopt;
    // Room for the dot and the base's first character.
    const Size reserved = Size{1, 1} + Size::of(base_.substr(0, 1));
    std::u32string ext = ext_;
    while (!ext.empty() && !(Size::of(ext) + suffixSize + reserved).within(maxUnits_)) ext.pop_back();
    const Size tail = suffixSize + (ext.empty() ? Size{} : Size{1, 1} + Size::of(ext));
    while (!base_.empty() && !(Size::of(base_) + tail).within(maxUnits_)) base_.pop_back();
    if (base_.empty()) return std::nullopt;
    std::u32string out = base_ + suffix;
    if (!ext.empty()) out += U'.' + ext;
    return encodeUtf8(out);
  }

 private:
  std::u32string base_, ext_;
  size_t maxUnits_;
};

// Counts from `seed` (or tries the wanted name first when it is 0) until `usable` accepts
// a name.
template <class Usable>
Outcome<UniqueName> search(const std::string& wanted, Composer& composer, uint32_t seed, Usable usable) {
  uint32_t n = seed;
  std::optional<std::string> candidate = n == 0 ? std::optional(wanted) : composer.compose(n);
  while (candidate && !usable(*candidate)) {
    if (n == std::numeric_limits<uint32_t>::max()) return {{std::nullopt, seed}, LastError::code(kParamErr)};
    candidate = composer.compose(++n);
  }
  if (!candidate) return {{std::nullopt, seed}, LastError::code(kParamErr)};
  return {{std::move(candidate), n}, LastError::code(0)};
}

size_t maxUnitsOf(int32_t maxLength, size_t whenZero) {
  if (maxLength == 0) return whenZero;
  return maxLength < 0 ? 0 : size_t(maxLength);
}

}  // namespace

AuditArg auditResult(const UniqueName& u) {
  return AuditArg::plain("\"" + u.name.value_or("(null)") + "\" suffixUsed:" + std::to_string(u.suffixUsed));
}

std::string uniqueNameSuffix(uint32_t n) {
  char text[16];
  std::snprintf(text, sizeof text, "_v%03d", int(n));
  return text;
}

Outcome<UniqueName> uniqueFileName(VLFileManager& fm, macfs::Store& store, const std::string& name,
                                   const std::string& folder, int32_t maxLength, bool insertExtension, uint32_t seed) {
  if (!macfs::isSingleName(name)) return {{std::nullopt, seed}, LastError::code(kParamErr)};
  ha::MutexLock one(fm.uniqueFilenameMutex());
  if (!fileExistsAtPath(fm, store, folder).value.exists) return {{std::nullopt, seed}, LastError::code(0)};
  auto decoded = decodeUtf8(name);
  if (!decoded) return {{std::nullopt, seed}, LastError::code(kParamErr)};
  std::u32string base = *decoded, ext;
  if (insertExtension) {
    splitExtension(*decoded, base, ext);
    if (base.empty()) base = *decoded, ext.clear();
  }
  Composer composer(std::move(base), std::move(ext), maxUnitsOf(maxLength, 255));
  return search(name, composer, seed, [&](const std::string& candidate) {
    return !fileExistsAtPath(fm, store, macfs::joinPath(folder, candidate)).value.exists;
  });
}

Outcome<UniqueName> locateFolderName(VLFileManager& fm, macfs::Store& store, const std::string& name,
                                     const std::string& folder, int32_t maxLength, uint32_t seed) {
  if (!macfs::isSingleName(name)) return {{std::nullopt, seed}, LastError::code(kParamErr)};
  ha::MutexLock one(fm.uniqueFilenameMutex());
  auto decoded = decodeUtf8(name);
  if (!decoded) return {{std::nullopt, seed}, LastError::code(kParamErr)};
  Composer composer(std::move(*decoded), {}, maxUnitsOf(maxLength, 9999));
  return search(name, composer, seed, [&](const std::string& candidate) {
    auto found = fileExistsAtPath(fm, store, macfs::joinPath(folder, candidate)).value;
    return !found.exists || found.isDirectory;
  });
}

}  // namespace ha::ops
