/*
 * Makes folders, files and links through the store, settles who owns them, and reads back link
 * texts and file data. A creation hands the mode to the store with the new item, applies the
 * attributes that remain, and changes the ownership last. Only the folder call maps client IDs and
 * lets a failed attribute decide the result. Each call returns its value together with the last
 * error.
 */
#include "filemanager/ops/item_creation.h"

#include "base/errors.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/ops/path_names.h"
#include "platform/system_paths.h"

namespace ha::ops {
namespace {

// The value chown takes for "leave this ID alone", so a user can be set without a group and the
// other way round.
constexpr uint32_t kUnchangedID = uint32_t(-1);
constexpr uint32_t kNewFolderPermissions = 0755;
constexpr uint32_t kNewFilePermissions = 0644;

// Both callers clear the permissions first, so attributes that hold a mode and nothing else never
// reach changeFileAttributes.
bool anyChange(const AttributeChanges& c) {
  return c.permissions || c.modified || c.extensionHidden || c.immutable || c.created || c.creatorCode ||
         c.typeCode || c.groupID || c.ownerID;
}

// The ID a creation sets: the attributes' own, none when they name the owner, else the
// default when it is not 0.
std::optional<uint32_t> ownerToSet(const std::optional<uint32_t>& given, bool named, uint32_t defaultID) {
  // A given 0 is a real ID and wins; only a default of 0 means none. With a default of 501: given
  // 0 yields 0, a named owner yields nothing, and neither yields 501.
  if (given) return given;
  if (named || defaultID == 0) return std::nullopt;
  return defaultID;
}

}  // namespace

bool isInVolumesRoot(const std::string& path) {
  // Only direct children match: an item one folder deeper has another parent and passes.
  return macfs::splitPath(path).parent == SystemPaths::get(SystemPath::VolumesRoot);
}

Outcome<bool> createDirectoryAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                    const CreationAttributes& attributes, const VLIDMappingDelegateProtocol* delegate) {
  const auto settings = fm.settings();
  if (isInVolumesRoot(path)) return {false, LastError::code(kIOErr)};
  AttributeChanges changes = attributes.changes;
  // The attributes' IDs are the client's; the defaults are this machine's already.
  std::optional<uint32_t> owner = changes.ownerID, group = changes.groupID;
  // Without a delegate the given IDs are used as they are.
  if (delegate && owner) owner = delegate->mapClientUserToLocalID(*owner);
  if (delegate && group) group = delegate->mapClientGroupToLocalID(*group);
  owner = ownerToSet(owner, attributes.ownerNamed, settings->defaultUserID);
  group = ownerToSet(group, attributes.groupNamed, settings->defaultGroupID);
  // Taken out so that changeFileAttributes below cannot apply the unmapped client IDs; the mapped
  // ones go through changeOwner at the end.
  changes.ownerID.reset();
  changes.groupID.reset();

  const uint32_t permissions = changes.permissions.value_or(kNewFolderPermissions);
  changes.permissions.reset();
  if (auto made = store.createDirectory(path, permissions); !made) return {false, LastError::code(made.error())};
  if (anyChange(changes)) {
    auto applied = changeFileAttributes(fm, store, changes, path);
    // The folder already exists at this point and stays, with its owner and group not yet set.
    if (!applied.value) return applied;
  }
  if (owner || group) (void)store.changeOwner(path, owner.value_or(kUnchangedID), group.value_or(kUnchangedID));
  return {true, LastError::code(0)};
}

Outcome<bool> createFileAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path,
                               const std::optional<Bytes>& contents, const CreationAttributes& attributes) {
  const auto settings = fm.settings();
  AttributeChanges changes = attributes.changes;
  // A given ID counts like a name here: it stays in the changes, and changeFileAttributes applies
  // it unmapped.
  const bool ownerGiven = changes.ownerID || attributes.ownerNamed;
  const bool groupGiven = changes.groupID || attributes.groupNamed;
  const uint32_t permissions = changes.permissions.value_or(kNewFilePermissions);
  changes.permissions.reset();
  if (auto made = store.createFile(path, contents.value_or(Bytes()), permissions); !made)
    return {false, LastError::code(made.error())};
  if (anyChange(changes)) (void)changeFileAttributes(fm, store, changes, path);
  // No ID is passed because a given one was dealt with above. With owner ID 502 in the attributes
  // and a default of 501, this yields nothing, so 501 does not overwrite 502.
  const auto owner = ownerToSet(std::nullopt, ownerGiven, settings->defaultUserID);
  const auto group = ownerToSet(std::nullopt, groupGiven, settings->defaultGroupID);
  if (owner || group) (void)store.changeOwner(path, owner.value_or(kUnchangedID), group.value_or(kUnchangedID));
  return {true, LastError::code(0)};
}

Outcome<bool> createSymbolicLinkAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                       const std::string& content) {
  const auto settings = fm.settings();
  if (auto made = store.createSymbolicLink(path, content); !made) return {false, LastError::code(made.error())};
  const auto owner = ownerToSet(std::nullopt, false, settings->defaultUserID);
  const auto group = ownerToSet(std::nullopt, false, settings->defaultGroupID);
  if (!owner && !group) return {true, LastError::code(0)};
  auto changed = store.changeOwner(path, owner.value_or(kUnchangedID), group.value_or(kUnchangedID));
  // The link exists whatever happened to its owner, so the value stays true; error() supplies the
  // 0 of a success as well as the errno.
  return {true, LastError::code(changed.error())};
}

Outcome<bool> createSymbolicLinkAtClientEntry(VLFileManager& fm, macfs::Store& store, const ClientEntry& held,
                                              const std::string& content) {
  // The held path is asked for only once the entry is known to have been held.
  if (held.error) return {false, LastError::code(held.error)};
  return createSymbolicLinkAtPath(fm, store, held.path(), content);
}

Outcome<std::optional<std::string>> resolveSymlinksInNSPathAndCreateFolder(VLFileManager& fm, macfs::Store& store,
                                                                           const std::string& path) {
  auto resolved = resolveSymlinksInNSPath(fm, store, path);
  // An item of whatever kind at the resolved path ends the call, not only a folder.
  if (!resolved.value || store.itemStatus(*resolved.value)) return resolved;
  CreationAttributes attributes;
  attributes.changes.permissions = 0775;
  // The attributes carry no IDs, so the delegate has nothing to map and the defaults of the
  // settings apply.
  auto made = createDirectoryAtPath(fm, store, *resolved.value, attributes, &fm);
  return {resolved.value, made.leaves};
}

Outcome<std::optional<std::string>> pathContentOfSymbolicLinkAtPath(VLFileManager&, macfs::Store& store,
                                                                    const std::string& path) {
  auto text = store.linkDestination(path);
  if (!text) return {std::nullopt, LastError::code(text.error())};
  return {std::move(text.value()), LastError::code(0)};
}

Outcome<std::optional<Bytes>> contentsAtPath(VLFileManager&, macfs::Store& store, const std::string& path) {
  auto data = store.fileContents(path);
  // The test is on the read, not the length: an empty file gives empty data, not nothing.
  if (!data) return {std::nullopt, LastError::code(data.error())};
  return {std::move(data.value()), LastError::code(0)};
}

}  // namespace ha::ops
