#include "filemanager/ops/item_info.h"

#include <unistd.h>

#include <climits>

#include "base/errors.h"
#include "filemanager/macfs/path_parts.h"

namespace ha::ops {
namespace {

bool keptInURL(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~/!$&'()*+,;=:@").find(char(c)) != std::string_view::npos;
}

}  // namespace

Outcome<std::optional<std::string>> urlFromPath(VLFileManager&, macfs::Store& store,
                                                const std::optional<std::string>& path) {
  if (!path) return {std::nullopt, LastError::code(kParamErr)};
  std::string full = *path;
  if (full.empty() || full[0] != '/') {
    char cwd[PATH_MAX];
    full = macfs::joinPath(::getcwd(cwd, sizeof cwd) ? cwd : "/", full);
  }
  // A folder's URL ends in "/" (a link to one does not: the link is the item).
  if (full.back() != '/')
    if (auto s = store.itemStatus(full); s && s->kind == macfs::ItemKind::Directory) full += '/';
  std::string url = "file://";
  static const char kHex[] = "0123456789ABCDEF";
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
    const int code = VLFileManager::coerceToCarbonErrorCode(kind.error());
    return {{int16_t(code), {}}, LastError::code(code)};
  }
  return {{0, *kind}, LastError::code(0)};
}

}  // namespace ha::ops
