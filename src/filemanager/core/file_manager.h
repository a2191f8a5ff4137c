#pragma once
// VLFileManager: the agent's local file-system back end. One shared instance serves the
// agent itself (users and groups, volumes, start-up settings); each client session owns a
// private one. It holds session state only: its instance ID, the session's settings (one
// value: default owner, pool membership, what login set, ...), the audit trail, host facts
// and the item store it works on, and owns its neighbours (threaded commands, observers,
// open forks, the property registry, ...). It acts for no user of its own: the process's
// identity reaches the disk, and a session's client IDs are mapped by its front end. The
// users and groups lists are the process's own (localAccounts). The item operations are
// functions of their family in filemanager/ops/, over the store of filemanager/macfs/; they
// never add to this class.
//
// Thread safety: the settings are one immutable snapshot, replaced whole in their slot
// (core/settings_slot.h), so any thread may read them while the session's thread changes
// them. Members made on first use are made once, under the instance monitor.
//
// Locks, each held only for the step named beside its member below. They nest in one
// order (a lock is taken only while holding locks to its left, never the other way):
//   the account lists' lock -> the settings slot's lock
// The account lists (core/account_lists.h) hold theirs for a whole build, which reads the
// shared instance's settings and may make that instance.
// monitor_ and uniqueFilenameMutex_ are leaves: nothing of the manager is taken under them.
// So are the locks of the property registry (core/property_registry.h), the temporary
// volume blacklist (core/temporary_volume_blacklist.h), the observer and change-query
// registries (core/identified_registry.h) and the threaded commands' pool pointer
// (core/threaded_commands.h), which are taken under none of the manager's own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "base/mutex.h"
#include "base/operation_queue.h"
#include "base/value.h"
#include "filemanager/core/account_lists.h"
#include "filemanager/core/copy_buffers.h"
#include "filemanager/core/destination_folder_slot.h"
#include "filemanager/core/folder_iterators.h"
#include "filemanager/core/identified_registry.h"
#include "filemanager/core/id_mapping_delegate.h"
#include "filemanager/core/open_forks.h"
#include "filemanager/core/package_aggregation_cache.h"
#include "filemanager/core/pinned_files.h"
#include "filemanager/core/property_registry.h"
#include "filemanager/core/session_descriptors.h"
#include "filemanager/core/settings.h"
#include "filemanager/core/settings_slot.h"
#include "filemanager/core/temporary_volume_blacklist.h"
#include "filemanager/core/threaded_commands.h"

class VLSnapshotTracker;
namespace ha::macfs {
class Store;
}
class VLFFileSystemObserver;
class VLFFileSystemObserverPool;
class VLFFSEventQuery;
class VLFileManagerDiscreteTaskDispatcher;

namespace ha {

// Snapshots are made where the volume is a btrfs subvolume (macfs/snapshots.h).
inline constexpr bool kSnapshotLayerAvailable = true;

// One argument of an audit line. Text is quoted; a secret is never written.
struct AuditArg {
  enum class Kind : uint8_t { Text, Plain, Secret };
  static AuditArg text(std::string_view s) { return {Kind::Text, std::string(s)}; }
  static AuditArg plain(std::string s) { return {Kind::Plain, std::move(s)}; }
  static AuditArg secret() { return {Kind::Secret, {}}; }
  Kind kind;
  std::string value;
};

}  // namespace ha

class VLFileManager : public VLIDMappingDelegateProtocol, public std::enable_shared_from_this<VLFileManager> {
 protected:
  // Instances are made by create() (or by a subclass that stands for another back end).
  struct PassKey {};

 public:
  // ---- Class-wide ----
  // A fresh, unconnected instance with the next instance ID, working on `store` (the Linux
  // store when none is given).
  static std::shared_ptr<VLFileManager> create(std::shared_ptr<ha::macfs::Store> store = nullptr);
  // The settings a new instance starts with.
  static ha::FileManagerSettings initialSettings();
  // The process-wide instance: created and connected on first use, never destroyed.
  static std::shared_ptr<VLFileManager> sharedFileManager();
  // 1, 2, 3, ... for the whole process.
  static int32_t newFileManagerInstanceID();
  static std::vector<std::string> supportedDiscreteTasks();
  static int carbonEmulationLevel() { return 1; }
  // The Finder type codes of alias files.
  static bool isAliasTypeCode(uint32_t fourCC);

  VLFileManager(PassKey, std::shared_ptr<ha::macfs::Store> store);
  // Stops the threaded commands and the background tasks before anything they use is let go.
  ~VLFileManager() override;
  VLFileManager(const VLFileManager&) = delete;
  VLFileManager& operator=(const VLFileManager&) = delete;

  // A new instance with a new ID that keeps this one's settings and flags, shares its
  // snapshot tracker and works on the same store. Everything that belongs to running work
  // (commands, queues, tasks, observers, open forks, pinned files, buffers, caches, last
  // errors) starts empty.
  std::shared_ptr<VLFileManager> copy() const;

  int32_t instanceID() const { return instanceID_.load(); }
  void setInstanceID(int32_t id) { instanceID_.store(id); }

  // Sets the discrete-task flags from supportedDiscreteTasks() the first time.
  bool connect();
  void disconnect();
  bool isConnected() const { return settings()->isConnected; }
  // Rebinds auditing to the calling thread (a session moved to a new connection).
  void reclaim();
  // The item store the operations of this manager work on.
  ha::macfs::Store& store() const { return *store_; }
  // The same, for what outlives one call (an open resource fork stores its changes there).
  std::shared_ptr<ha::macfs::Store> sharedStore() const { return store_; }
  // Serialises the searches for free names (ops/unique_names.h); held for one search only.
  ha::Mutex& uniqueFilenameMutex() const { return uniqueFilenameMutex_; }

  // ---- Settings ----
  using Settings = ha::FileManagerSettings;
  // The settings now, as an immutable snapshot: hold it for the values of one operation.
  std::shared_ptr<const Settings> settings() const { return settings_.get(); }
  // Copies the settings, lets `edit` change the copy and puts it in place whole. Updates
  // are serialised; `edit` runs under the settings lock, so it must not call the manager.
  void updateSettings(const std::function<void(Settings&)>& edit) { settings_.update(edit); }
  // The stored path when not empty; else "Documents" in the process user's home folder when
  // that folder exists; else "/".
  std::string defaultUserPath() const;
  // Paths that volume listing skips for a while: the list lives 5 seconds after its latest
  // addition.
  void addToTemporaryVolumeBlacklist(std::string path) { temporaryVolumeBlacklist_.add(std::move(path)); }
  std::optional<std::vector<std::string>> temporaryVolumeBlacklist() { return temporaryVolumeBlacklist_.paths(); }
  static constexpr int32_t readAheadFlag() { return 0x8000; }
  static constexpr uint32_t maximumCopyBufferSize() { return 0x8000000; }
  const std::vector<std::string>& eaExcludeList() const { return eaExcludeList_; }
  // The OS version packed when the instance was made.
  uint32_t osVersion() const { return systemVersion_; }

  // ---- Fixed answers of a local back end ----
  static constexpr bool isLocalFileSystem() { return true; }
  static constexpr bool canPreserveEAs() { return true; }
  static constexpr bool canPreserveACLs() { return true; }
  // No Linux file system stores a file's data compressed in its resource fork and decompresses
  // it on read: a "compressed" copy would be a file whose data fork reads empty.
  static constexpr bool canPreserveHFSCompression() { return false; }
  // The copy engine's hooks around each top-level copy: nothing to do for a local back end.
  static constexpr int beginCompoundTask(std::string_view /*path*/ = {}) { return 0; }
  static constexpr void endCompoundTask(bool /*success*/) {}

  // ---- Identity mapping for callers without a session: this machine's form, IDs as they are.
  VLClientRecordSettings clientRecordSettings() const override { return {1, true, true}; }
  uint32_t mapLocalUserToClientID(uint32_t id) const override { return id; }
  uint32_t mapLocalGroupToClientID(uint32_t id) const override { return id; }
  uint32_t mapClientUserToLocalID(uint32_t id) const override { return id; }
  uint32_t mapClientGroupToLocalID(uint32_t id) const override { return id; }

  // ---- Property registry: values of any kind by key (core/property_registry.h). The copy
  // engine keeps its state in typed members instead (destinationFolderSlot, the commands'
  // copy states).
  void setProperty(ha::Value value, std::string_view key) { properties_.set(std::move(value), key); }
  ha::Value propertyForKey(std::string_view key) { return properties_.get(key); }
  void removePropertyForKey(std::string_view key) { properties_.remove(key); }

  // ---- Error codes. An operation answers the code it leaves with its result (ops/outcome.h);
  // the manager keeps no last error (ops/ERRORS.md).
  // Classic result code for a Darwin errno or Cocoa code; other values keep their low 16 bits.
  static int32_t coerceToCarbonErrorCode(int32_t code);
  std::string errorMessageForCode(int32_t code) const;

  // ---- Audit trail ----
  void setAuditEnabled(bool on);
  bool auditEnabled() const;
  bool shouldPostAuditStartMessage();
  bool shouldPostAuditEndMessage();
  std::string auditDescription() const;
  // The line writers of ha::AuditScope (filemanager/core/audit_scope.h), which operations
  // use. "<FMAudit> <description>: <operation> <args...>" when auditing is on (entry).
  void auditEntry(std::string_view operation, std::initializer_list<ha::AuditArg> args = {});
  // "... <operation> <tail>" when auditing is on (exit); the tail is built only then.
  void auditExit(std::string_view operation, const std::function<std::string()>& tail);
  // A line of a threaded command ("Spawned: ", "Terminating: "), tested on the stored flag.
  void auditCommandLine(std::string_view what, std::string_view operation);

  // ---- Threaded commands ----
  // The commands' pool and records (core/threaded_commands.h); stopped, every command
  // finished, before anything else of the manager is let go.
  ha::ThreadedCommands& threadedCommands() { return threadedCommands_; }

  // ---- Users, groups and host facts ----
  // The users and groups lists: one set for the process, built from the shared instance's
  // directory settings (core/account_lists.h).
  static ha::AccountLists& localAccounts();
  static bool isRunningWithRootPrivileges();
  // Whether the process can read and search every folder: CAP_DAC_READ_SEARCH and
  // CAP_DAC_OVERRIDE both effective.
  static bool hasFullDiskAccess();
  static std::optional<std::string> computerName();
  static std::string hostName();

  // ---- Neighbours the instance owns ----
  // The change observers by identifier.
  using ObserverRegistry = ha::IdentifiedRegistry<VLFFileSystemObserver>;
  ObserverRegistry& fileSystemObservers() { return fileSystemObservers_; }
  // Stops every observer and empties the registry (the operation of that name, without its
  // audit lines: ops/observers.h calls it at its edge, and the destructor calls it); whether
  // there was one.
  bool removeAllFileSystemObservers();
  // The pool the manager's observers are polled in; made on first use (under the instance
  // monitor), as most sessions never observe anything.
  std::shared_ptr<VLFFileSystemObserverPool> fileSystemObserverPool();
  // Made on first use.
  std::shared_ptr<VLFileManagerDiscreteTaskDispatcher> taskDispatcher();
  // The folder iterators the session has open (ops/catalog_bulk.h); closed with it.
  ha::FolderIterators& folderIterators() { return folderIterators_; }
  // The change-history queries by identifier (ops/history.h).
  using EventQueryRegistry = ha::IdentifiedRegistry<VLFFSEventQuery>;
  EventQueryRegistry& fsEventQueries() { return fsEventQueries_; }
  // The forks and descriptors the session has open (ops/forks.h, ops/file_io.h), and the
  // one it designated for streamed writes (0: none); closed with it.
  ha::OpenForks& openForks() { return openForks_; }
  ha::OpenFileRefs& openFileRefs() { return openFileRefs_; }
  // The places the session's iterators, forks and file descriptors take under the
  // per-session cap of descriptors.
  ha::SessionDescriptors& sessionDescriptors() { return sessionDescriptors_; }
  std::atomic<int16_t>& streamedFork() { return streamedFork_; }
  // The queue copies hand their block writes (and comparisons their source reads) to:
  // width 80, made on first use, drained before the manager lets its forks and buffers go.
  std::shared_ptr<ha::OperationQueue> interleaveOpQueue();
  static constexpr size_t kInterleaveQueueWidth = 80;
  // The copy buffers, pooled by size and single.
  ha::CopyBuffers& copyBuffers() { return copyBuffers_; }
  // itemCopyMutex: held for a whole copy that uses the two single copy buffers, so that
  // one such copy runs at a time. A leaf towards the manager's own locks.
  std::mutex& itemCopyMutex() { return itemCopyMutex_; }
  // The destination-folder cache of copies into this manager.
  ha::DestinationFolderSlot& destinationFolderSlot() { return destinationFolderSlot_; }
  // A local back end is not another agent, and does its file I/O itself (no streaming).
  // A back end that reaches its files another way answers otherwise: the copy engine then
  // moves items through the discrete tasks of both managers and verifies them by hash.
  virtual bool isHalvoAgentCompatible() const { return false; }
  virtual bool requiresStreamedFileIO() const { return false; }
  // Whether `other` is a back end of the same kind (the same class), which could copy
  // between its own items by itself.
  bool isEquivalentTo(const VLFileManager& other) const { return typeid(*this) == typeid(other); }
  // The temporary files the client pinned (deleted with the session).
  ha::PinnedFiles& pinnedFiles() { return pinnedFiles_; }
  // The totals of package folders (packageAggregationCache), under the instance monitor.
  ha::PackageAggregationCache& packageAggregationCache() { return packageAggregationCache_; }
  // The folder levels the manager's running aggregations are in, all threads together.
  std::atomic<int32_t>& aggregationDepth() { return aggregationDepth_; }

 private:
  friend struct FileManagerTestAccess;
  void copySettingsFrom(const VLFileManager& source);

  std::atomic<int32_t> instanceID_;
  const std::shared_ptr<ha::macfs::Store> store_;
  const uint32_t systemVersion_;
  const std::vector<std::string> eaExcludeList_;
  // Members made on first use, the package totals, the audit switch. A leaf, never taken
  // twice: what it guards is made or read under it and used after it is let go.
  mutable ha::Mutex monitor_;
  mutable ha::Mutex uniqueFilenameMutex_;  // a leaf: one name search; guards no field

  // Each behind its own lock.
  ha::SettingsSlot settings_;
  ha::TemporaryVolumeBlacklist temporaryVolumeBlacklist_;
  ha::PropertyRegistry properties_;

  // Audit state.
  std::atomic<bool> auditFlag_{false};
  std::atomic<bool> hasAuditThread_{false};
  std::atomic<int32_t> callDepth_{0};

  // Members made on first use, under monitor_.
  std::shared_ptr<VLFileManagerDiscreteTaskDispatcher> taskDispatcher_ GUARDED_BY(monitor_);
  std::shared_ptr<ha::OperationQueue> interleaveOpQueue_ GUARDED_BY(monitor_);

  // Change observers (their own lock, so stopping them never waits on monitor_).
  ObserverRegistry fileSystemObservers_;
  std::shared_ptr<VLFFileSystemObserverPool> observerPool_ GUARDED_BY(monitor_);

  ha::FolderIterators folderIterators_;
  ha::ThreadedCommands threadedCommands_{*this};

  EventQueryRegistry fsEventQueries_;
  ha::OpenForks openForks_;
  ha::OpenFileRefs openFileRefs_;
  ha::SessionDescriptors sessionDescriptors_;
  std::atomic<int16_t> streamedFork_{0};
  ha::CopyBuffers copyBuffers_;
  std::mutex itemCopyMutex_;
  ha::DestinationFolderSlot destinationFolderSlot_;
  ha::PinnedFiles pinnedFiles_;
  ha::PackageAggregationCache packageAggregationCache_{monitor_};
  std::atomic<int32_t> aggregationDepth_{0};
};
