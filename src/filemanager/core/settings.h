#pragma once
// The settings of one file manager, as one value. A manager hands out immutable snapshots
// of it and changes it by copying, editing and swapping the whole (VLFileManager::
// updateSettings), so a reader never sees half of a change and a change never loses
// another one.
//
// Plain values are fields. The few values with a rule are read and written through their
// functions, which keep the rule in one place.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "base/value.h"

class VLSnapshotTracker;

namespace ha {

// Capability flags: what this back end can do, as the client is told. Disk images are
// attached through the image tool; what a Linux volume cannot hold (HFS compression) is off.
enum class Capability : uint8_t {
  supportsFinderTagCollection,
  supportsFinderComments,
  supportsNamedAttributes,
  supportsExtendedInfoCollection,
  supportsOptionalEAPreservation,
  supportsAliasResolution,
  supportsHFSAttributes,
  supportsBSDAttributes,
  supportsSmartScan,
  supportsVolumeOwnership,
  supportsVolumeMounting,
  supportsDiskImageMounting,
  supportsZIPArchiving,
  supportsResourceForkIgnoring,
  supportsConcurrentReadAhead,
  supportsSafeCopy,
  supportsArchiving,
  detectsAPFSEncryption,
  supportsFileSystemSnapshots,
  supportsSkipAppAggregation,
  supportsAlternateAPIs,
  supportsFileBookmarks,
  supportsOwnerPreservation,
  supportsBootability,
  prefersDissectPackages,
  prefersRetryOnErrors,
  supportsAbortedBlockTransfers,
  trustCaseSensitivity,
  wantsPreAllocatedForks,
  requiresTempFileOnCopy,
  hasInefficientMoveRename,
  supportsAPFSOperations,
  supportsCopyDiscreteTask,
  supportsLoadDiscreteTask,
  supportsSaveDiscreteTask,
  supportsDeleteDiscreteTask,
  supportsAggregateDiscreteTask,
  supportsZipDiscreteTask,
  supportsUnZipDiscreteTask,
};

class FileManagerSettings {
 public:
  static constexpr uint32_t kMaxBulkRetrievalCount = 16;
  static constexpr uint64_t kMaxCollectedEADataSize = 0x40000000;  // 1 GiB
  static constexpr uint32_t kDefaultCopyBufferSize = 0x100000;     // 1 MiB

  // Owner of new items; 0 keeps the owner the platform gives.
  uint32_t defaultUserID = 0;
  uint32_t defaultGroupID = 0;
  // As set; VLFileManager::defaultUserPath() substitutes a default for an empty one.
  std::string defaultUserPath;
  bool directoryServiceAware = false;
  Value directoryServiceDomains;  // array of node names, or null
  Value additionalVolumeBlacklist;
  Value additionalVolumeWhitelist;
  int32_t serializedDataMode = 0;
  bool autoCatalogMasks = false;
  bool ignoreResourceForks = false;
  bool isMultiSession = false;  // the manager serves a session pool
  double shortAsyncCompletionDelay = 4.0;
  double longAsyncCompletionDelay = 10.0;
  double volumeScanTimeout = 10.0;
  bool readFinderCommentDirectly = false;
  bool abortAggregation = false;
  bool isConnected = false;
  // The copy engine may move a data fork within one file system by the kernel's copy
  // (the public tunable "Kernel_Copy").
  bool kernelCopy = true;
  std::shared_ptr<VLSnapshotTracker> snapshotTracker;

  // Only the cache bits 0x70 are kept.
  int32_t IOCacheFlags() const { return ioCacheFlags_; }
  void setIOCacheFlags(int32_t v) { ioCacheFlags_ = v & 0x70; }
  // At most 16.
  uint32_t bulkRetrievalCount() const { return bulkRetrievalCount_; }
  void setBulkRetrievalCount(uint32_t v) { bulkRetrievalCount_ = std::min(v, kMaxBulkRetrievalCount); }
  // 0 reads as 1 GiB; nothing above 1 GiB is kept.
  uint64_t maxCollectedEADataSize() const {
    return maxCollectedEADataSize_ == 0 ? kMaxCollectedEADataSize : maxCollectedEADataSize_;
  }
  void setMaxCollectedEADataSize(uint64_t v) { maxCollectedEADataSize_ = std::min(v, kMaxCollectedEADataSize); }
  // Setting the alternate behaviours also switches the automatic catalog masks on.
  uint64_t altAPIBehaviors() const { return altAPIBehaviors_; }
  void setAltAPIBehaviors(uint64_t v) {
    altAPIBehaviors_ = v;
    autoCatalogMasks = true;
  }
  // 0 reads as 1 MiB.
  uint32_t optimalCopyBufferSize() const {
    return optimalCopyBufferSize_ == 0 ? kDefaultCopyBufferSize : optimalCopyBufferSize_;
  }
  void setOptimalCopyBufferSize(uint32_t v) { optimalCopyBufferSize_ = v; }

  bool capability(Capability c) const { return (capabilities_ >> unsigned(c)) & 1u; }
  void setCapability(Capability c, bool on) {
    const uint64_t bit = uint64_t(1) << unsigned(c);
    capabilities_ = on ? capabilities_ | bit : capabilities_ & ~bit;
  }

 private:
  int32_t ioCacheFlags_ = 0;
  uint32_t bulkRetrievalCount_ = kMaxBulkRetrievalCount;
  uint64_t maxCollectedEADataSize_ = 0;
  uint64_t altAPIBehaviors_ = 0;
  uint32_t optimalCopyBufferSize_ = 0;
  uint64_t capabilities_ = 0;
};

}  // namespace ha
