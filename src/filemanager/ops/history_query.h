#pragma once
// VLFFSEventQuery: which parts of a volume changed between two IDs of its change journal,
// as a tree of path components rooted at the volume's root (the mount's root), built once by
// ops/history.h and then only read. A node holds its children by name (upper-cased on a
// volume that ignores case) and at most two marks: "//ndch" (the item itself changed) and
// "//rchg" (everything at and below must be rescanned; such a node has no children).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/value.h"
#include "base/vlb_object.h"

namespace ha {

struct ChangeTreeNode {
  std::map<std::string, ChangeTreeNode> children;
  bool changed = false;  // "//ndch"
  bool rescan = false;   // "//rchg"
};

// Query flags from the client.
inline constexpr int64_t kQueryDebug = 0x1;
inline constexpr int64_t kQueryAggressive = 0x4;
inline constexpr int64_t kQueryIgnoreRootPhantoms = 0x8;
// Record flags the tree understands.
inline constexpr uint32_t kEventMustScanSubDirs = 0x01;
inline constexpr uint32_t kEventIdsWrapped = 0x08;

// Test answers.
inline constexpr int32_t kTestCannotTell = -1;
inline constexpr int32_t kTestUnchanged = 0;
inline constexpr int32_t kTestChanged = 1;
inline constexpr int32_t kTestChangedBeneath = 2;

}  // namespace ha

class VLFFSEventQuery : public VLBObject, public ha::Archivable {
 public:
  static constexpr const char* kClassName = "VLFFSEventQuery";

  VLFFSEventQuery() = default;

  // The archived dictionary ("fse01i" ... "fse12"); the device number, the identifier and
  // the counters stay out.
  ha::Value::Dictionary archiveDictionary() const;
  // A query from archived keys, with a new identifier; absent keys keep the defaults.
  static std::shared_ptr<VLFFSEventQuery> fromArchiveDictionary(const ha::Value::Dictionary& keys);
  // Adds the class to the archive registry (as a VLBObject). Safe to call more than once.
  static bool registerArchiveClass();

  std::string archiveClassName() const override { return kClassName; }
  bool isEqualTo(const ha::Archivable& other) const override;

  // Folds one record into the tree: `path` relative to the volume root without a leading
  // "/", `exists` asks whether the item at a path relative to the volume root exists.
  void addTreeNodeForPath(std::string path, uint32_t flags, const std::function<bool(const std::string&)>& exists);
  // Whether `path` (relative to the volume root) is a folder above the monitored one.
  bool holdsBasePath(const std::string& path) const;
  // Marks the whole tree for a rescan (a gap above the monitored folder).
  void markRootForRescan();
  // Tests of a standardized path.
  int32_t testForChangeAtPath(const std::string& standardizedPath) const;
  int32_t testForChangeBeneathPath(const std::string& standardizedPath) const;
  // One line per marked node, from the mount point down: "path" for "//ndch" or an empty
  // node, "path/*" for "//rchg".
  std::vector<std::string> dumpLines() const;

  // Properties, set while the query is built.
  std::string inputPath, monitoredPath, monitoredDeviceGUID, mountPoint, relativeBasePath;
  uint64_t startEventID = 0, endEventID = 0;
  bool eventIDsWrapped = false;
  int32_t deviceID = 0;
  bool caseSensitiveFileSystem = false;
  bool debugMode = false, aggressiveMode = false, ignoreRootPhantoms = false;
  int32_t eventCounter = 0;

  bool hasTree() const;
  void setTree(std::optional<ha::ChangeTreeNode> tree);
  std::optional<ha::ChangeTreeNode> tree() const;
  // The tree as nested dictionaries, as archived; null without a tree.
  ha::Value treeValue() const;

 private:
  int32_t walk(const std::string& standardizedPath, bool beneath) const;
  std::string key(const std::string& name) const;

  mutable std::mutex treeMutex_;
  std::optional<ha::ChangeTreeNode> tree_;
};
