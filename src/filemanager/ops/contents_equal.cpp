/*
 * Compares two items by working through a list of path pairs. contentsEqualAtPath takes a pair off
 * the list and comparePair judges it, adding the entries of two folders as new pairs. For folders
 * kSame therefore means only that the names agree so far; the answer is YES once the list is
 * empty, and the first unequal or failed pair ends the walk.
 */
#include "filemanager/ops/contents_equal.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "filemanager/macfs/path_parts.h"

namespace ha::ops {
namespace {

// A difference (0) or the failure that ended the comparison.
struct Verdict {
  bool equal;
  int code;
};
constexpr Verdict kSame{true, 0};
constexpr Verdict kDifferent{false, 0};
Verdict failed(int code) { return {false, code}; }

Verdict sameData(macfs::Store& store, const std::string& a, const std::string& b) {
  auto ra = store.openContents(a);
  if (!ra) return failed(ra.error());
  auto rb = store.openContents(b);
  if (!rb) return failed(rb.error());
  // 64 KiB for each side, on the heap and reused for every round.
  std::vector<uint8_t> bufferA(1 << 16), bufferB(1 << 16);
  for (;;) {
    auto na = (*ra)->read(bufferA.data(), bufferA.size());
    if (!na) return failed(na.error());
    // Fill as much of B as A gave, since a read may return less than asked.
    size_t nb = 0;
    // If A gave 65536 bytes and B gives 40000, the next read asks for the remaining 25536 at
    // offset 40000.
    while (nb < *na) {
      auto n = (*rb)->read(bufferB.data() + nb, *na - nb);
      if (!n) return failed(n.error());
      if (*n == 0) return kDifferent;
      nb += *n;
    }
    // A has ended, so one more byte from B tells whether B is longer; the sizes compared earlier
    // may have changed since.
    if (*na == 0) {
      auto rest = (*rb)->read(bufferB.data(), 1);
      if (!rest) return failed(rest.error());
      return *rest == 0 ? kSame : kDifferent;
    }
    if (std::memcmp(bufferA.data(), bufferB.data(), *na) != 0) return kDifferent;
  }
}

macfs::Result<std::vector<std::string>> sortedNames(macfs::Store& store, const std::string& folder) {
  auto cursor = store.openFolder(folder);
  if (!cursor) return macfs::Failure{cursor.error()};
  std::vector<std::string> names;
  for (;;) {
    auto name = (*cursor)->next();
    if (!name) return macfs::Failure{name.error()};
    if (!*name) break;
    names.push_back(std::move(**name));
  }
  // Folders list their entries in no fixed order, so both lists are sorted before they can be
  // compared.
  std::sort(names.begin(), names.end());
  return names;
}

// Compares one pair; the entries of two folders go on `pending`.
Verdict comparePair(macfs::Store& store, const std::string& a, const std::string& b,
                    std::vector<std::pair<std::string, std::string>>& pending) {
  auto sa = store.itemStatus(a);
  if (!sa) return failed(sa.error());
  auto sb = store.itemStatus(b);
  if (!sb) return failed(sb.error());
  // Settled before anything is opened, so a folder compared with itself is not walked.
  if (sa->device == sb->device && sa->inode == sb->inode) return kSame;
  // The mask keeps the type bits of the mode: 0x81A4 (0644) and 0x8180 (0600) both give 0x8000, so
  // permissions make no difference.
  if ((sa->mode & 0xF000) != (sb->mode & 0xF000) || sa->kind != sb->kind) return kDifferent;
  switch (sa->kind) {
    case macfs::ItemKind::SymbolicLink: {
      auto la = store.linkDestination(a);
      if (!la) return failed(la.error());
      auto lb = store.linkDestination(b);
      if (!lb) return failed(lb.error());
      return *la == *lb ? kSame : kDifferent;
    }
    case macfs::ItemKind::File:
      if (sa->size != sb->size) return kDifferent;
      return sameData(store, a, b);
    case macfs::ItemKind::Directory: {
      auto na = sortedNames(store, a);
      if (!na) return failed(na.error());
      auto nb = sortedNames(store, b);
      if (!nb) return failed(nb.error());
      if (*na != *nb) return kDifferent;
      // The lists are equal here, so the names of one serve for both sides.
      for (const auto& name : *na) pending.emplace_back(macfs::joinPath(a, name), macfs::joinPath(b, name));
      return kSame;
    }
    case macfs::ItemKind::Other:
      return sa->rdev == sb->rdev ? kSame : kDifferent;
  }
  return kDifferent;
}

}  // namespace

Outcome<bool> contentsEqualAtPath(VLFileManager&, macfs::Store& store, const std::string& path,
                                  const std::string& otherPath) {
  // A list of pairs still to compare, not recursion: a deep tree must not exhaust the stack.
  std::vector<std::pair<std::string, std::string>> pending{{path, otherPath}};
  while (!pending.empty()) {
    // The pair is moved out into its own strings because comparePair may grow `pending`, which
    // would invalidate a reference into it.
    auto [a, b] = std::move(pending.back());
    pending.pop_back();
    const Verdict v = comparePair(store, a, b, pending);
    if (!v.equal) return {false, LastError::code(v.code)};
  }
  return {true, LastError::code(0)};
}

}  // namespace ha::ops
