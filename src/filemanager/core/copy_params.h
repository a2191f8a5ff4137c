#pragma once
// CopyParams: the copy engine's parameter record, filled from the client's copy options,
// completed by the file manager and updated by the engine. Object fields are shared
// pointers, so a copy of the record (a threaded command's own) keeps them alive for as
// long as it needs them.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/classic_types.h"
#include "base/value.h"

class VLFileManager;
class VLBThreadedCommandPool;
class VLCopyProgressDelegate;
namespace ha::ops {
class CopyNoteBatch;
}
namespace ha::macfs {
class HeldFolder;
}

// The item of the copy's reference tree ("T") that stands for the item being copied: the
// entry `name` of a folder of that tree held (never reached through a link beneath the
// tree's own folder). The held folder is only read, so records on several threads share it.
struct LinkReferenceItem {
  std::shared_ptr<const ha::macfs::HeldFolder> folder;
  std::string name;
};
namespace ha::copy {
class FolderTasks;
}

struct CopyParams {
  std::shared_ptr<VLFileManager> sourceManager;       // null: the manager that runs the copy
  std::shared_ptr<VLFileManager> destinationManager;  // null: the manager that runs the copy
  std::shared_ptr<ha::Value> copyToken;               // synchronization token
  std::shared_ptr<std::recursive_mutex> destinationWriteLock;
  void* copyBuffer = nullptr;  // lent by the manager's copy-buffer pool
  void* altCopyBuffer = nullptr;
  uint64_t bufferSize = 0;        // "P"; 0: the manager's optimal copy buffer size
  uint32_t linkMatchOptions = 0;  // "U"
  uint32_t maxFolderDepth = 0;    // 0: 200
  uint32_t folderDepth = 0;
  uint8_t destinationIsDropBox = 0;  // "2"
  uint8_t failIfForkExists = 0;      // "3"
  uint8_t unusedFlag = 0;
  uint8_t verifyCopy = 0;  // "4"
  uint8_t verifyEachFile = 0;
  uint8_t verifyByHash = 0;
  uint8_t recordMetadataErrors = 0;    // "5"
  uint8_t returnMetadataErrors = 0;    // "6"
  uint8_t preserveComments = 0;        // "7"
  uint8_t preserveACLs = 0;            // "E"
  uint8_t preserveEAs = 0;             // "M"
  uint8_t preserveHFSCompression = 0;  // "F"
  uint8_t ignoreResourceForks = 0;     // "V"
  uint8_t ignoreDataForks = 0;
  uint8_t ignoreAliasFiles = 0;         // "W"
  uint8_t collectFirstFolderExtra = 0;  // "N"
  uint8_t synchronousWrites = 0;        // "O"
  uint8_t linkingDisabled = 0;
  std::shared_ptr<ha::Value> metadataErrors;  // array of {"E": code, "P": path}
  std::shared_ptr<ha::Value> aliasPaths;
  uint64_t commandID = 0;  // set when the copy runs as a threaded command
  std::shared_ptr<VLBThreadedCommandPool> commandPool;
  uint8_t useShortDelay = 0;  // "C"
  std::shared_ptr<VLCopyProgressDelegate> uiDelegate;
  uint8_t skipLinkMetadata = 0;  // "D"
  uint64_t dataForkSize = 0, rsrcForkSize = 0;
  int8_t timeReads = 0;
  uint64_t bytesRead = 0;  // "SXFR"
  double readTime = 0;
  int8_t timeWrites = 0;
  uint64_t bytesWritten = 0;  // "DXFR"
  double writeTime = 0;
  uint64_t bytesCopied = 0;                      // "XPUT"
  double copyTime = 0;                           // "XDUR"
  double overheadTime = 0;                       // "MDUR"
  uint8_t trackLatestDate = 0;                   // "Y"
  UTCDateTime latestDate{};                      // "DXMOD"
  uint64_t totalDataSize = 0;                    // "DXSIZ"
  int32_t itemsCopied = 0;                       // "CF##"
  int8_t sourceFailed = 0;                       // "SERR"
  int8_t destinationFailed = 0;                  // "DERR"
  std::shared_ptr<ha::Value> errorPath;          // "EPTH"
  std::shared_ptr<ha::Value> linkReferencePath;  // "T"
  // The reference tree's item for the item being copied, found from linkReferencePath.
  std::optional<LinkReferenceItem> linkReference;
  uint32_t lastReportTicks = 0;
  uint64_t bytesSinceReport = 0;
  int8_t concurrentReadAheadOnly = 0;
  int8_t reportVerifiedTotals = 0;
  // The folders the last data fork was copied between and whether they lie on one file
  // system: the check is made once a folder, not once a file.
  std::string checkedSourceFolder, checkedDestinationFolder;
  bool checkedOneFileSystem = false;
  // The one note of the temporary copies of a folder's files, set by the thread that walks
  // the folder while it copies them (copies_under_way.h); none elsewhere.
  ha::ops::CopyNoteBatch* noteBatch = nullptr;
  // The folder whose files are being copied holds no default ACL (looked at once, when the
  // copy made it): a file made there needs no mode put right after its creation.
  bool folderHoldsNoDefaultAcl = false;
  // Whether the copy runs as root, asked once for the copy where each file's way of being
  // made depends on it.
  std::optional<bool> runsAsRoot;
  // Set by the top level while a tree's sub-folders are copied on the folder pool
  // (pooled_folders.h): what the copy's tasks share. Null: the tree is walked by one thread.
  std::shared_ptr<ha::copy::FolderTasks> folderTasks;
};
