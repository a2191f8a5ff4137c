/*
 * Converts between paths, item references, file specifications and catalog names. A path is first
 * converted directly by the store; links and certain failures go instead through the parent folder
 * and childOf, which name look-ups in a folder also use. Catalog names carry "/" where POSIX names
 * carry ":", so names are swapped on the way in and out. Results pair a classic code with the last
 * error to leave, and nothing is kept between calls.
 */
#include "filemanager/ops/references.h"

#include <execinfo.h>

#include <algorithm>

#include "base/console_log.h"
#include "base/errors.h"
#include "base/mac_roman.h"
#include "base/utf8.h"
#include "filemanager/macfs/path_parts.h"

namespace ha::ops {
namespace {

AuditArg codeText(int code) { return AuditArg::plain(std::to_string(code)); }

// Characters from U+10000 up become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose high
// part 0x3D gives D83D and low ten bits 0x200 give DE00.
std::u16string toUtf16(std::u32string_view s) {
  std::u16string out;
  for (char32_t c : s) {
    if (c >= 0x10000) {
      c -= 0x10000;
      out += char16_t(0xD800 + (c >> 10));
      out += char16_t(0xDC00 + (c & 0x3FF));
    } else {
      out += char16_t(c);
    }
  }
  return out;
}

std::optional<std::u32string> fromUtf16(std::u16string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // The bound is tested before the next unit is read, so a high surrogate at the very end falls
    // to the branch below.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the increment consumes the low half so
      // that the loop does not meet it alone.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    } else if (c >= 0xD800 && c < 0xE000) {
      return std::nullopt;  // a lone surrogate names nothing
    }
    out += c;
  }
  return out;
}

}  // namespace

std::optional<std::string> posixNameOf(std::u16string_view name) {
  auto points = fromUtf16(name);
  if (!points) return std::nullopt;
  // A ":" already in the name stays, so "a/b" and "a:b" both give "a:b".
  std::replace(points->begin(), points->end(), U'/', U':');
  return encodeUtf8(*points);
}

std::optional<std::string> posixNameOf(const HFSUniStr255& name) {
  // The array holds 255 units; a larger length field is cut to that rather than read past it.
  const std::u16string units(name.unicode, name.unicode + std::min<size_t>(name.length, 255));
  return posixNameOf(units);
}

namespace {

// The item of `name` (catalog form: "/" stands for ":") in the folder `parent`.
Outcome<ReferenceResult> childOf(macfs::Store& store, const macfs::ItemRef& parent, std::u16string_view name) {
  if (name.empty()) return {{int16_t(kFileNotFoundErr), {}}, LastError::code(kFileNotFoundErr)};
  auto posix = posixNameOf(name);
  // The check runs on the POSIX form, after the swap, so a "/" in the catalog name does not count
  // as a path separator.
  if (!posix || !macfs::isSingleName(*posix)) return {{int16_t(kParamErr), {}}, LastError::code(kParamErr)};
  auto ref = store.referenceForChild(parent, *posix);
  if (!ref) return {{int16_t(ref.error()), {}}, LastError::code(ref.error())};
  return {{0, *ref}, LastError::code(0)};
}

void logCreationFailure(const std::string& path) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string trace = "(";
  // The strings come in one allocated block, released by a single free. If none can be had, the
  // trace is just the empty parentheses.
  if (char** symbols = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) trace += std::string(i ? ",\n    " : "\n    ") + symbols[i];
    ::free(symbols);
  }
  trace += "\n)";
  logError("******* FSRef creation failure *******");
  logError("Path: %s", path.c_str());
  logError("Stack trace: %s", trace.c_str());
}

// A file-system name in Mac OS Roman: "/" for ":", "?" for what it cannot hold, at most
// 63 characters.
std::string specName(const std::string& name) {
  std::u32string points;
  // A name that is not valid UTF-8 is taken byte by byte: ASCII stays and each other byte becomes
  // "?", so 61 FF gives "a?".
  if (auto decoded = decodeUtf8(name))
    points = *decoded;
  else
    for (unsigned char c : name) points += c < 0x80 ? char32_t(c) : U'?';
  std::string out;
  for (char32_t c : points) {
    // Each character adds exactly one byte, so the output size is also the character count.
    if (out.size() == 63) break;
    if (c == U':') c = U'/';
    std::string one;
    appendUtf8(one, c);
    auto roman = utf8ToMacRoman(one);
    out += roman && roman->size() == 1 ? (*roman)[0] : '?';
  }
  return out;
}

// The volume's root goes by the fixed classic folder ID instead of its inode; other inodes keep
// their low 32 bits.
uint32_t catalogID(uint64_t inode, const macfs::MountedVolume& volume) {
  return inode == volume.rootInode ? macfs::kRootFolderID : uint32_t(inode);
}

}  // namespace

AuditArg auditResult(const ReferenceResult& r) { return codeText(r.code); }
AuditArg auditResult(const PathResult& r) { return r.code ? codeText(r.code) : AuditArg::text(r.path); }
AuditArg auditResult(const SpecResult& r) { return codeText(r.code); }

Outcome<ReferenceResult> convertPath(VLFileManager&, macfs::Store& store, const std::string& path) {
  auto status = store.itemStatus(path);
  // A failed look-up is made once more, and the second answer decides.
  if (!status) status = store.itemStatus(path);
  if (!status) return {{int16_t(kFileNotFoundErr), {}}, LastError::code(kFileNotFoundErr)};
  // Stays 0 for a link, for which no direct conversion is tried; past the block below it otherwise
  // holds -36 or -43.
  int direct = 0;
  if (status->kind != macfs::ItemKind::SymbolicLink) {
    auto ref = store.referenceForPath(path);
    if (ref) return {{0, *ref}, LastError::code(0)};
    direct = ref.error();
    // Only these two codes lead on to the attempt through the folder; any other is final.
    if (direct != kIOErr && direct != kFileNotFoundErr) return {{int16_t(direct), {}}, LastError::code(direct)};
  }
  // The item's own reference from its folder and its name.
  auto parts = macfs::splitPath(path);
  auto parent = store.referenceForPath(parts.parent);
  if (!parent) {
    // For a link the folder's own code is the answer, without console lines. Where the direct
    // conversion had failed too, the failure is logged and -36 returned.
    if (direct == 0) return {{int16_t(parent.error()), {}}, LastError::code(parent.error())};
    logCreationFailure(path);
    return {{int16_t(kIOErr), {}}, LastError::code(kIOErr)};
  }
  if (parts.leaf.empty()) return {{0, *parent}, LastError::code(0)};  // the root
  auto leaf = decodeUtf8(parts.leaf);
  if (!leaf) return {{int16_t(kFileNotFoundErr), {}}, LastError::code(kFileNotFoundErr)};
  // childOf expects the catalog form and swaps back: a leaf "a:b" goes in as "a/b" and is looked
  // up as "a:b".
  std::replace(leaf->begin(), leaf->end(), U':', U'/');
  auto units = toUtf16(*leaf);
  // The limit counts UTF-16 units, not characters: 128 characters beyond U+FFFF make 256 units and
  // are refused.
  if (units.size() > 255) return {{int16_t(kParamErr), {}}, LastError::code(kParamErr)};
  return childOf(store, *parent, units);
}

Outcome<ReferenceResult> convertNSPath(VLFileManager& fm, macfs::Store& store, const std::optional<std::string>& path) {
  if (!path || path->empty() || (*path)[0] != '/') return {{int16_t(kParamErr), {}}, LastError::code(kParamErr)};
  return convertPath(fm, store, *path);
}

Outcome<PathResult> convertFSRefToPath(VLFileManager&, macfs::Store& store, const macfs::ItemRef& ref) {
  if (ref.isNull()) return {{int16_t(kParamErr), {}}, LastError::code(kParamErr)};
  auto path = store.pathForReference(ref);
  if (!path) return {{int16_t(path.error()), {}}, LastError::code(path.error())};
  // The added 1 is the terminating zero: 2047 bytes just fit, 2048 do not.
  if (path->size() + 1 > kClientPathBuffer) return {{int16_t(kPathTooLongErr), {}}, LastError::code(kPathTooLongErr)};
  return {{0, *path}, LastError::code(0)};
}

Outcome<std::optional<std::string>> createNSPathFromFSRef(VLFileManager& fm, macfs::Store& store,
                                                          const macfs::ItemRef& ref) {
  auto r = convertFSRefToPath(fm, store, ref);
  if (r.value.code) return {std::nullopt, r.leaves};
  return {std::move(r.value.path), LastError::code(0)};
}

Outcome<SpecResult> convertFSRefToFSSpec(VLFileManager&, macfs::Store& store, const macfs::ItemRef& ref) {
  if (ref.isNull()) return {{int16_t(kParamErr), {}}, LastError::code(kParamErr)};
  auto path = store.pathForReference(ref);
  if (!path) return {{int16_t(path.error()), {}}, LastError::code(path.error())};
  auto item = store.itemStatus(*path);
  if (!item) return {{int16_t(kFileNotFoundErr), {}}, LastError::code(kFileNotFoundErr)};
  auto volume = store.volumeContaining(*path);
  SpecResult r;
  std::string name = macfs::splitPath(*path).leaf;
  // Without a volume the spec still gets its name, while the volume number and parent ID stay
  // zero. The parent ID also stays zero when the parent folder cannot be looked up.
  if (volume) {
    r.spec.vRefNum = volume->refNum;
    if (item->inode == volume->rootInode) {
      r.spec.parID = macfs::kRootParentID;
      name = macfs::splitPath(volume->mountPoint).leaf;
    } else if (auto parent = store.itemStatus(macfs::splitPath(*path).parent)) {
      r.spec.parID = catalogID(parent->inode, *volume);
    }
  }
  std::string roman = specName(name);
  // A Pascal string: the length byte comes first, then the characters, so "abc" is stored as 3, a,
  // b, c. The cut to 63 in specName keeps it within the field.
  r.spec.name[0] = uint8_t(roman.size());
  std::copy(roman.begin(), roman.end(), r.spec.name + 1);
  // The result's code stays 0 even if the volume look-up failed; only the last error tells of
  // that.
  return {r, LastError::code(volume.error())};
}

Outcome<ReferenceResult> convertUnicodeName(VLFileManager&, macfs::Store& store, const HFSUniStr255& name,
                                            const macfs::ItemRef& parent) {
  // Tested before the name, so a null parent with an empty name gives -50, not -43.
  if (parent.isNull()) return {{int16_t(kParamErr), {}}, LastError::code(kParamErr)};
  const size_t length = std::min<size_t>(name.length, 255);
  std::u16string units(name.unicode, name.unicode + length);
  return childOf(store, parent, units);
}

Outcome<int16_t> compareFSRef(VLFileManager&, macfs::Store& store, const macfs::ItemRef& a, const macfs::ItemRef& b) {
  auto same = store.sameItem(a, b);
  // Three outcomes in one code: the store's error if it could not compare, 0 for the same item,
  // otherwise the code for different items. A plain "different" therefore also becomes the last
  // error.
  int code = !same ? same.error() : *same ? 0 : kRefsDifferentErr;
  return {int16_t(code), LastError::code(code)};
}

}  // namespace ha::ops
