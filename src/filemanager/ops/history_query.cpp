// The history query's tree, tests and archived form (history_query.h).
#include "filemanager/ops/history_query.h"

#include <glib.h>

#include "base/archive/archive_registry.h"
#include "base/console_log.h"
#include "filemanager/macfs/path_parts.h"

using ha::ChangeTreeNode;
using ha::Value;

namespace {

// The marks share a dictionary with the names of the children; a path component holds no slash, so
// no child can collide with them.
constexpr const char* kChanged = "//ndch";
constexpr const char* kRescan = "//rchg";

// Upper-casing can change the length in bytes ("ß" becomes "SS"), so both sides must pass through
// here before sizes or prefixes are compared.
std::string upperCase(const std::string& s) {
  gchar* up = g_utf8_strup(s.c_str(), gssize(s.size()));
  if (!up) return s;  // not UTF-8: compared as given
  std::string out(up);
  g_free(up);
  return out;
}

// A name like ".cache": a leading "." and no extension after it.
bool isDotNameWithoutExtension(const std::string& name) {
  if (name.empty() || name[0] != '.') return false;
  const size_t dot = name.rfind('.');
  // True for ".cache", whose only dot is the first, and for ".a.", where nothing follows the last
  // dot; false for ".a.txt".
  return dot == 0 || dot + 1 == name.size();
}

Value nodeValue(const ChangeTreeNode& node) {
  Value::Dictionary d;
  for (const auto& [name, child] : node.children) d.emplace(name, nodeValue(child));
  if (node.changed) d.emplace(kChanged, Value("*"));
  if (node.rescan) d.emplace(kRescan, Value("*"));
  return Value(std::move(d));
}

// Only the presence of a mark's key counts, not its value; an entry that is neither a mark nor a
// dictionary is skipped.
ChangeTreeNode nodeFrom(const Value::Dictionary& d) {
  ChangeTreeNode node;
  for (const auto& [name, v] : d) {
    if (name == kChanged) {
      node.changed = true;
    } else if (name == kRescan) {
      node.rescan = true;
    } else if (v.isDictionary()) {
      node.children.emplace(name, nodeFrom(v.dictionaryValue()));
    }
  }
  return node;
}

void dumpNode(const ChangeTreeNode& node, const std::string& path, std::vector<std::string>& lines) {
  if (node.rescan) {
    lines.push_back(path + "/*");
    return;
  }
  // A node with neither mark nor children is listed too, so a tree without changes still gives one
  // line, the mount point.
  if (node.changed || node.children.empty()) lines.push_back(path);
  for (const auto& [name, child] : node.children) dumpNode(child, path.empty() || path.back() == '/' ? path + name : path + "/" + name, lines);
}

}  // namespace

bool VLFFSEventQuery::hasTree() const {
  std::lock_guard lock(treeMutex_);
  return tree_.has_value();
}

void VLFFSEventQuery::setTree(std::optional<ChangeTreeNode> tree) {
  std::lock_guard lock(treeMutex_);
  tree_ = std::move(tree);
}

std::optional<ChangeTreeNode> VLFFSEventQuery::tree() const {
  std::lock_guard lock(treeMutex_);
  return tree_;
}

Value VLFFSEventQuery::treeValue() const {
  std::lock_guard lock(treeMutex_);
  return tree_ ? nodeValue(*tree_) : Value();
}

std::string VLFFSEventQuery::key(const std::string& name) const {
  return caseSensitiveFileSystem ? name : upperCase(name);
}

// With base "a/b/c", the paths "a" and "a/b" are above it, while "a/b/c" itself is not; the slash
// test keeps "a" from matching a base of "ab/c". An empty base means the whole volume is monitored
// and nothing lies above it, so that is tested before the empty path, the volume root, is
// accepted.
bool VLFFSEventQuery::holdsBasePath(const std::string& path) const {
  const std::string base = key(relativeBasePath), folder = key(path);
  if (base.empty()) return false;
  if (folder.empty()) return true;
  return base.size() > folder.size() && base.compare(0, folder.size(), folder) == 0 && base[folder.size()] == '/';
}

// Replacing the root drops its children, which keeps the rule that a node marked for rescan has
// none.
void VLFFSEventQuery::markRootForRescan() {
  std::lock_guard lock(treeMutex_);
  if (tree_) *tree_ = ChangeTreeNode{{}, false, true};
}

// Walks from the volume root down the record's path, making nodes as needed, and marks the last
// one reached. A record for "a/b/c" sets changed on c alone; a and b stay unmarked nodes on the
// way. If b no longer exists, the walk stops at a, which gets the rescan mark in place of its
// children.
void VLFFSEventQuery::addTreeNodeForPath(std::string path, uint32_t flags,
                                         const std::function<bool(const std::string&)>& exists) {
  ++eventCounter;
  if (flags & ha::kEventIdsWrapped) eventIDsWrapped = true;
  // Held while `exists` runs, so that callback must not call a method of this query that takes the
  // lock: the mutex is not recursive.
  std::lock_guard lock(treeMutex_);
  if (!tree_) return;
  std::string base = relativeBasePath;
  if (!caseSensitiveFileSystem) {
    path = upperCase(path);
    base = upperCase(base);
  }
  if (!base.empty() && path.compare(0, base.size(), base) != 0) return;

  ChangeTreeNode* node = &*tree_;
  std::string partial;
  const auto names = ha::macfs::pathComponents(path);
  for (size_t i = 0; i < names.size(); ++i) {
    if (node->rescan) return;  // a rescan already covers the path
    const std::string& name = names[i];
    partial = partial.empty() ? name : partial + "/" + name;
    if (auto child = node->children.find(name); child != node->children.end()) {
      node = &child->second;
      continue;
    }
    const bool phantomAtRoot = ignoreRootPhantoms && i == 0;
    // Aggressive mode accepts the name without asking the store. A missing name is still accepted
    // as the first component under ignoreRootPhantoms, or when it is a dot name; otherwise its
    // parent has to be rescanned.
    if (aggressiveMode || exists(partial) || phantomAtRoot || isDotNameWithoutExtension(name)) {
      node = &node->children[name];
      continue;
    }
    if (debugMode) ha::logf("Non-existent directory for node: %s", partial.c_str());
    flags |= ha::kEventMustScanSubDirs;
    break;
  }
  // After a break the node is still the deepest folder accepted, so the rescan lands on the parent
  // of the missing item. A node already marked for rescan takes no changed mark, as the rescan
  // covers it.
  if (flags & ha::kEventMustScanSubDirs) {
    *node = ChangeTreeNode{{}, false, true};
  } else if (!node->rescan) {
    node->changed = true;
  }
}

int32_t VLFFSEventQuery::walk(const std::string& standardizedPath, bool beneath) const {
  std::lock_guard lock(treeMutex_);
  if (!tree_) return ha::kTestCannotTell;
  if (standardizedPath.compare(0, mountPoint.size(), mountPoint) != 0) return ha::kTestCannotTell;
  std::string rest = standardizedPath.substr(mountPoint.size());
  // A whole volume's mount point has no "/" of its own: "/mnt/vol2" is not on "/mnt/vol".
  if (!mountPoint.empty() && mountPoint.back() != '/' && !rest.empty() && rest[0] != '/')
    return ha::kTestCannotTell;
  // With mount point /mnt/vol the rest of /mnt/vol/docs is "/docs", with /mnt/vol/ it is "docs";
  // dropping the slash makes both the same.
  if (!rest.empty() && rest[0] == '/') {
    if (rest == "/") return ha::kTestCannotTell;
    rest.erase(0, 1);
  }
  if (!rest.empty() && rest.back() == '/') {
    if (rest == "/") return ha::kTestCannotTell;
    rest.pop_back();
  }
  const ChangeTreeNode* node = &*tree_;
  for (const std::string& name : ha::macfs::pathComponents(rest)) {
    // A rescan mark on a folder answers for everything beneath it, which has no nodes of its own.
    if (node->rescan) return ha::kTestChanged;
    auto child = node->children.find(key(name));
    if (child == node->children.end()) return ha::kTestUnchanged;
    node = &child->second;
  }
  if (node->changed || node->rescan) return ha::kTestChanged;
  if (!beneath) return ha::kTestUnchanged;
  // addTreeNodeForPath makes nodes only on the way to a mark, so having children is enough to show
  // a change somewhere beneath.
  return node->children.empty() ? ha::kTestUnchanged : ha::kTestChangedBeneath;
}

int32_t VLFFSEventQuery::testForChangeAtPath(const std::string& path) const { return walk(path, false); }
int32_t VLFFSEventQuery::testForChangeBeneathPath(const std::string& path) const { return walk(path, true); }

std::vector<std::string> VLFFSEventQuery::dumpLines() const {
  std::vector<std::string> lines;
  std::lock_guard lock(treeMutex_);
  if (tree_) dumpNode(*tree_, mountPoint, lines);
  return lines;
}

Value::Dictionary VLFFSEventQuery::archiveDictionary() const {
  Value::Dictionary d;
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) d.emplace(k, Value(v));
  };
  text("fse01i", inputPath);
  text("fse01", monitoredPath);
  text("fse02", monitoredDeviceGUID);
  text("fse03", mountPoint);
  text("fse04", relativeBasePath);
  // A missing key stands for no tree and an empty dictionary for a tree without changes. The two
  // must stay apart, because tests answer "cannot tell" for the first and "unchanged" for the
  // second.
  if (Value t = treeValue(); !t.isNull()) d.emplace("fse05", std::move(t));
  d.emplace("fse06", Value::uinteger(startEventID, ha::NumType::ULongLong));
  d.emplace("fse07", Value::uinteger(endEventID, ha::NumType::ULongLong));
  d.emplace("fse08", Value::boolean(eventIDsWrapped));
  d.emplace("fse09", Value::boolean(caseSensitiveFileSystem));
  d.emplace("fse10", Value::boolean(debugMode));
  d.emplace("fse11", Value::boolean(aggressiveMode));
  d.emplace("fse12", Value::boolean(ignoreRootPhantoms));
  return d;
}

// Entries of the wrong type are ignored like absent ones. The tree is set without the lock, as
// nothing else can reach the new query yet.
std::shared_ptr<VLFFSEventQuery> VLFFSEventQuery::fromArchiveDictionary(const Value::Dictionary& d) {
  auto q = std::make_shared<VLFFSEventQuery>();
  auto text = [&](const char* k, std::string& into) {
    if (auto it = d.find(k); it != d.end() && it->second.isString()) into = it->second.stringValue();
  };
  auto number = [&](const char* k) -> const Value* {
    auto it = d.find(k);
    return it != d.end() && it->second.isNumber() ? &it->second : nullptr;
  };
  text("fse01i", q->inputPath);
  text("fse01", q->monitoredPath);
  text("fse02", q->monitoredDeviceGUID);
  text("fse03", q->mountPoint);
  text("fse04", q->relativeBasePath);
  if (auto it = d.find("fse05"); it != d.end() && it->second.isDictionary()) q->tree_ = nodeFrom(it->second.dictionaryValue());
  if (auto v = number("fse06")) q->startEventID = v->unsignedLongLongValue();
  if (auto v = number("fse07")) q->endEventID = v->unsignedLongLongValue();
  if (auto v = number("fse08")) q->eventIDsWrapped = v->boolValue();
  if (auto v = number("fse09")) q->caseSensitiveFileSystem = v->boolValue();
  if (auto v = number("fse10")) q->debugMode = v->boolValue();
  if (auto v = number("fse11")) q->aggressiveMode = v->boolValue();
  if (auto v = number("fse12")) q->ignoreRootPhantoms = v->boolValue();
  return q;
}

// Compares the archived forms, so queries that differ only in identifier, device number or event
// counter are equal. Each dictionary takes and releases its own query's lock, so the two locks are
// not held together.
bool VLFFSEventQuery::isEqualTo(const ha::Archivable& other) const {
  auto* q = dynamic_cast<const VLFFSEventQuery*>(&other);
  return q && Value(archiveDictionary()) == Value(q->archiveDictionary());
}

bool VLFFSEventQuery::registerArchiveClass() {
  ha::ArchiveRegistry& registry = ha::ArchiveRegistry::shared();
  if (registry.find(kClassName)) return true;
  return registry.add(ha::dictionaryArchiveClass(
      {{kClassName, 0}, {"VLBObject", 0}},
      [](const ha::Archivable& o) { return static_cast<const VLFFSEventQuery&>(o).archiveDictionary(); },
      [](const Value::Dictionary& keys) -> std::shared_ptr<ha::Archivable> { return fromArchiveDictionary(keys); }));
}
