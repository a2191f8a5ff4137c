/*
 * Describes items the way a desktop shows them: file URLs, names, kinds and basic information
 * records. Calls that take a reference first turn it into a path with pathOfReference; the URL and
 * kind calls then hand that path to their counterparts by path. Most results carry a 16-bit code
 * that repeats the last error, while the URL calls have only the last error.
 */
#include "filemanager/ops/item_info.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "base/errors.h"
#include "filemanager/macfs/path_parts.h"

namespace ha::ops {
namespace {

// Every other byte is escaped, among them "%", "?" and "#", which a URL reader would take for an
// escape, a query or a fragment.
bool keptInURL(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~/!$&'()*+,;=:@").find(char(c)) != std::string_view::npos;
}

// A reference's path, or the outcome of its failure (-50 for the null reference).
std::optional<std::string> pathOfReference(macfs::Store& store, const macfs::ItemRef& ref, int* code) {
  if (ref.isNull()) {
    *code = kParamErr;
    return std::nullopt;
  }
  // The store's code goes out unchanged; extractURLFromFSRef compares it with the classic codes.
  auto path = store.pathForReference(ref);
  *code = path.error();
  if (!path) return std::nullopt;
  return *path;
}

// The cast relies on classic codes such as -43 and -50, which fit 16 bits.
Outcome<TextResult> failedText(int code) { return {{int16_t(code), {}}, LastError::code(code)}; }


}  // namespace

Outcome<std::optional<std::string>> urlFromPath(VLFileManager&, macfs::Store& store,
                                                const std::optional<std::string>& path) {
  if (!path) return {std::nullopt, LastError::code(kParamErr)};
  std::string full = *path;
  if (full.empty() || full[0] != '/') {
    char cwd[PATH_MAX];
    // When the working folder cannot be found, the path is taken from the root.
    full = macfs::joinPath(::getcwd(cwd, sizeof cwd) ? cwd : "/", full);
  }
  // A folder's URL ends in "/" (a link to one does not: the link is the item).
  if (full.back() != '/')
    if (auto s = store.itemStatus(full); s && s->kind == macfs::ItemKind::Directory) full += '/';
  std::string url = "file://";
  static const char kHex[] = "0123456789ABCDEF";
  // The bytes must be unsigned: a negative char would index kHex out of bounds. A space (0x20)
  // becomes "%20", and "é" in UTF-8 (C3 A9) becomes "%C3%A9".
  for (unsigned char c : full) {
    if (keptInURL(c)) {
      url += char(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return {url, LastError::code(0)};
}

AuditArg auditResult(const KindResult& r) {
  return r.kind ? AuditArg::text(*r.kind) : AuditArg::plain(std::to_string(r.code));
}

Outcome<KindResult> documentKindStringAtPath(VLFileManager&, macfs::Store& store,
                                             const std::optional<std::string>& path) {
  if (!path) return {{int16_t(kParamErr), {}}, LastError::code(kParamErr)};
  auto kind = store.kindString(*path);
  if (!kind) {
    // The store answers with an errno, converted before it goes into the result: 2 becomes -43.
    const int code = VLFileManager::coerceToCarbonErrorCode(kind.error());
    return {{int16_t(code), {}}, LastError::code(code)};
  }
  return {{0, *kind}, LastError::code(0)};
}

AuditArg auditResult(const TextResult& r) {
  return r.text ? AuditArg::text(*r.text) : AuditArg::plain(std::to_string(r.code));
}
AuditArg auditResult(const ItemInfoResult& r) { return AuditArg::plain(std::to_string(r.code)); }

Outcome<std::optional<std::string>> extractURLFromFSRef(VLFileManager& fm, macfs::Store& store,
                                                        const macfs::ItemRef& ref) {
  int code = 0;
  auto path = pathOfReference(store, ref, &code);
  if (!path) {
    const int leaves = code == kParamErr ? kParamErr : code == kFileNotFoundErr ? kDarwinENOENT : kDarwinEIO;
    return {std::nullopt, LastError::code(leaves)};
  }
  return urlFromPath(fm, store, path);
}

Outcome<TextResult> extractDisplayNameStr(VLFileManager&, macfs::Store& store, const macfs::ItemRef& ref) {
  int code = 0;
  auto path = pathOfReference(store, ref, &code);
  if (!path) return failedText(code);
  std::string name = macfs::splitPath(*path).leaf;
  // A name on disk cannot hold "/", so ":" stands in for it: "a:b" is shown as "a/b". The result
  // is for display and no longer works as a path component.
  if (name.empty()) name.assign(1, '/');  // (gcc 12 misjudges the overlap of an assign from "/")
  else std::replace(name.begin(), name.end(), ':', '/');
  return {{0, name}, LastError::code(0)};
}

Outcome<TextResult> LSCopyKindStringForRef(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& ref) {
  int code = 0;
  auto path = pathOfReference(store, ref, &code);
  if (!path) return failedText(code);
  // The path is present here, so the nil case of that function cannot arise.
  auto kind = documentKindStringAtPath(fm, store, path);
  return {{kind.value.code, kind.value.kind}, kind.leaves};
}

Outcome<TextResult> getFileKindStr(VLFileManager&, macfs::Store& store, const std::optional<std::string>& extension,
                                   uint32_t, uint32_t) {
  // A missing extension is looked up as the empty one.
  return {{0, store.kindForExtension(extension.value_or(""))}, LastError::code(0)};
}

Outcome<ItemInfoResult> LSCopyBasicItemInfoForFSRef(VLFileManager&, macfs::Store& store, const macfs::ItemRef& ref) {
  int code = 0;
  auto path = pathOfReference(store, ref, &code);
  if (!path) return {{int16_t(code), {}, {}}, LastError::code(code)};
  // The link itself is read, not its target; otherwise the symbolic link case below could not
  // occur.
  auto m = store.metadata(macfs::Item::atPath(*path), macfs::LinkMode::Link);
  if (!m) {
    const int classic = VLFileManager::coerceToCarbonErrorCode(m.error());
    return {{int16_t(classic), {}, {}}, LastError::code(classic)};
  }
  ItemInfoResult r;
  const std::string name = macfs::splitPath(*path).leaf;
  switch (m->status.kind) {
    case macfs::ItemKind::File:
      r.record.flags |= kLSItemInfoIsPlainFile;
      break;
    case macfs::ItemKind::Directory:
      r.record.flags |= kLSItemInfoIsContainer;
      break;
    case macfs::ItemKind::SymbolicLink:
      r.record.flags |= kLSItemInfoIsSymlink | kLSItemInfoIsPlainFile;
      break;
    case macfs::ItemKind::Other:
      break;
  }
  if ((!name.empty() && name[0] == '.') || (m->flags & macfs::kUserHidden)) r.record.flags |= kLSItemInfoIsInvisible;
  // Inode numbers are unique only within one volume, so the item is compared with the root of the
  // volume that contains it. A failed volume look-up just leaves the flag off.
  if (auto volume = store.volumeContaining(*path); volume && volume->rootInode == m->status.inode)
    r.record.flags |= kLSItemInfoIsVolume;
  // A folder's Finder info holds its window rectangle where a file's holds type and creator, so
  // folders keep the record's zeros.
  if (m->finderInfo && m->status.kind != macfs::ItemKind::Directory) {
    r.record.filetype = macfs::finderTypeCode(*m->finderInfo);
    r.record.creator = macfs::finderCreatorCode(*m->finderInfo);
  }
  // A folder reports no extension, even when its name has one.
  if (auto ext = std::string(macfs::nameExtension(name)); !ext.empty() && m->status.kind != macfs::ItemKind::Directory) r.extension = ext;
  return {r, LastError::code(0)};
}

}  // namespace ha::ops
