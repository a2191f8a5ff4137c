#include "filemanager/ops/temporary_copy_names.h"

#include <cstdio>
#include <limits>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/utf8.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/ops/paths.h"

namespace ha::ops {
namespace {

constexpr size_t kTemporaryCopyNameUntrimmed = 30;  // UTF-16 units

// One character of a name as it may be dropped: a code point, or a byte of a name that is
// not UTF-8. Its weight in UTF-16 units never exceeds its bytes.
struct NamePiece {
  std::string_view bytes;
  size_t units;
};

std::vector<NamePiece> namePieces(std::string_view name) {
  std::vector<NamePiece> pieces;
  const bool utf8 = isValidUtf8(name);
  for (size_t at = 0; at < name.size();) {
    const auto lead = static_cast<unsigned char>(name[at]);
    const size_t length = !utf8 || lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    pieces.push_back({name.substr(at, length), length == 4 ? 2u : 1u});  // beyond U+FFFF: a surrogate pair
    at += length;
  }
  return pieces;
}

std::string withUnderscoresForSpaceHash(std::string name) {
  for (size_t at = name.find(" #"); at != std::string::npos; at = name.find(" #", at + 2)) name.replace(at, 2, "__");
  return name;
}

}  // namespace

std::string temporaryCopyName(const std::string& name, uint32_t counter) {
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, ".HS%03X.", counter);
  const std::string replaced = withUnderscoresForSpaceHash(name);
  const auto pieces = namePieces(replaced);
  size_t nameUnits = 0;
  for (const auto& p : pieces) nameUnits += p.units;

  const auto compose = [&](size_t dropped) {
    std::string out = prefix;
    for (size_t i = dropped; i < pieces.size(); ++i) out += pieces[i].bytes;
    return out;
  };
  size_t dropped = 0, units = std::string_view(prefix).size() + nameUnits;
  std::string candidate = compose(0);
  if (units <= kTemporaryCopyNameUntrimmed) return candidate;
  // The prefix is ASCII, so once the name is no longer in units it is no longer in bytes.
  do {
    units -= pieces[dropped++].units;
    candidate = compose(dropped);
  } while (dropped < pieces.size() && (units > nameUnits || candidate == name));
  return candidate;
}

AuditArg auditResult(const TemporaryCopyPath& t) {
  return AuditArg::plain(std::string(t.chosen ? "YES" : "NO") + " \"" + t.path + "\"");
}

Outcome<TemporaryCopyPath> determineTempFileForCopyFromNSPath(VLFileManager& fm, macfs::Store& store,
                                                              const std::string& item, bool force, uint32_t counter) {
  ha::MutexLock one(fm.uniqueFilenameMutex());
  if (!force) {
    auto found = fileExistsAtPath(fm, store, item);
    if (!found.value.exists) return {{false, item}, found.leaves};
  }
  const auto parts = macfs::splitPath(item);
  for (uint32_t n = counter;; ++n) {
    std::string candidate = macfs::joinPath(parts.parent, temporaryCopyName(parts.leaf, n));
    auto there = store.itemStatus(candidate);
    if (!there && there.error() == kDarwinENOENT) return {{true, std::move(candidate)}, LastError::code(0)};
    if (!there) return {{false, item}, LastError::code(there.error())};
    if (n == std::numeric_limits<uint32_t>::max()) return {{false, item}, LastError::code(kDuplicateNameErr)};
  }
}

}  // namespace ha::ops
