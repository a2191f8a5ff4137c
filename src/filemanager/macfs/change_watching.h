#pragma once
// Watches on items and on folder trees, read together as one set, with what happened told
// in the platform's vnode notes. An observer pool holds one set for all its observers; the
// pool's thread drains it at each pass, and the command thread adds and ends watches.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace ha::macfs {

// The vnode notes an item watch reports, ORed.
inline constexpr uint32_t kNoteDelete = 0x01;  // no name of the item is left
inline constexpr uint32_t kNoteWrite = 0x02;   // written; in a folder, an entry came or went
inline constexpr uint32_t kNoteExtend = 0x04;  // written and grew
inline constexpr uint32_t kNoteAttrib = 0x08;  // attributes changed
inline constexpr uint32_t kNoteLink = 0x10;    // the link count changed (in a folder: a subfolder came or went)
inline constexpr uint32_t kNoteRename = 0x20;  // moved or renamed
inline constexpr uint32_t kNoteRevoke = 0x40;  // its volume went away

using WatchId = uint64_t;

// What happened since the previous drain. A lost event never reads as "no change": when
// the kernel dropped events, every item watch of the set reports kNoteWrite and every tree
// reports a change.
struct WatchReport {
  std::map<WatchId, uint32_t> itemNotes;
  std::set<WatchId> changedTrees;
};

// Thread-safe: any thread may add and end watches while another drains.
class WatchSet {
 public:
  virtual ~WatchSet() = default;
  // Watches the item at `path` itself (a final link is not followed). The observers of one
  // item share the kernel's watch. None when the item cannot be watched.
  virtual std::optional<WatchId> watchItem(const std::string& path) = 0;
  // Watches everything beneath the folder at `path`, folders made later included. None when
  // the path is no folder.
  virtual std::optional<WatchId> watchTree(const std::string& path) = 0;
  // Ends a watch; an unknown one is ignored.
  virtual void unwatch(WatchId id) = 0;
  // Never blocks.
  virtual WatchReport drain() = 0;
};

class ChangeWatching {
 public:
  virtual ~ChangeWatching() = default;
  // None when the system refuses another set (the per-user limit of watch instances).
  virtual std::unique_ptr<WatchSet> newWatchSet() = 0;
};

}  // namespace ha::macfs
