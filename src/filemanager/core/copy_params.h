#pragma once
// CopyParams: the copy engine's record, in parts with one job each. The caller fills the
// options (from the client's copy options, completed by the file manager); the engine's top
// level settles them before the walk and nobody writes them while it walks. The walk adds
// to the figures, keeps the first failure, and keeps its own caches, its buffers and, when
// sub-folders run side by side, the pool's shared state apart from both. Object fields are
// shared pointers, so a copy of the record (a threaded command's own) keeps them alive for
// as long as it needs them.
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
namespace ha::copy {
class FolderTasks;
struct ClientCopyFolders;
}

// The item of the copy's reference tree ("T") that stands for the item being copied: the
// entry `name` of a folder of that tree held (never reached through a link beneath the
// tree's own folder). The held folder is only read, so records on several threads share it.
struct LinkReferenceItem {
  std::shared_ptr<const ha::macfs::HeldFolder> folder;
  std::string name;
};

// What the caller asks for. Set before the copy (the one-letter keys of the client's
// dictionary in quotes) and settled by the engine's top level before it walks the tree:
// constant while it walks.
struct CopyOptions {
  std::shared_ptr<VLFileManager> sourceManager;       // null: the manager that runs the copy
  std::shared_ptr<VLFileManager> destinationManager;  // null: the manager that runs the copy
  std::shared_ptr<ha::Value> copyToken;               // synchronization token; null: one of the copy's own
  // Held around each write to the destination; null: none. Recursive, because whoever hands
  // it in may already hold it on the thread that runs the copy.
  std::shared_ptr<std::recursive_mutex> destinationWriteLock;
  uint64_t bufferSize = 0;        // "P"; 0: the manager's optimal copy buffer size
  uint32_t linkMatchOptions = 0;  // "U"
  uint32_t maxFolderDepth = 0;    // 0: 200
  uint8_t destinationIsDropBox = 0;  // "2"; the top level sets it from the destination folder
  uint8_t failIfForkExists = 0;      // "3"
  uint8_t verifyCopy = 0;            // "4"
  uint8_t verifyByHash = 0;          // set by the top level: the copy is verified by content hashes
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
  uint8_t useShortDelay = 0;            // "C"
  uint8_t skipLinkMetadata = 0;         // "D"
  uint8_t trackLatestDate = 0;          // "Y"
  int8_t timeReads = 0;
  int8_t timeWrites = 0;
  int8_t concurrentReadAheadOnly = 0;
  int8_t reportVerifiedTotals = 0;
  uint64_t commandID = 0;  // set when the copy runs as a threaded command
  std::shared_ptr<VLBThreadedCommandPool> commandPool;
  std::shared_ptr<VLCopyProgressDelegate> uiDelegate;
  std::shared_ptr<ha::Value> linkReferencePath;  // "T"
};

// What the copy did: what progress and the reply report.
struct CopyFigures {
  int32_t itemsCopied = 0;  // "CF##"
  uint64_t bytesRead = 0;   // "SXFR"
  double readTime = 0;
  uint64_t bytesWritten = 0;  // "DXFR"
  double writeTime = 0;
  uint64_t bytesCopied = 0;                   // "XPUT"
  double copyTime = 0;                        // "XDUR"
  double overheadTime = 0;                    // "MDUR"
  UTCDateTime latestDate{};                   // "DXMOD"
  uint64_t totalDataSize = 0;                 // "DXSIZ"
  std::shared_ptr<ha::Value> metadataErrors;  // array of {"E": code, "P": path}

  // Another part of the same copy's figures added to these (its latest date, if later).
  void add(const CopyFigures& part);
};

// The copy's one failure: its code, the item it names ("EPTH") and the side it met
// ("SERR", "DERR"). The first one met ends the copy and is the one reported.
struct CopyFailure {
  int32_t code = 0;
  bool source = false;
  bool destination = false;
  std::shared_ptr<ha::Value> path;
};

// The copy's pair of buffers, lent by a manager's copy-buffer pool (or the caller's own):
// block n+1 is read into one while block n is written from the other.
struct CopyBufferPair {
  uint8_t* first = nullptr;
  uint8_t* second = nullptr;
};

// When progress was last reported, and what has been moved since.
struct CopyProgressMark {
  uint32_t lastReportTicks = 0;
  uint64_t bytesSinceReport = 0;
};

// The folders the last data fork was copied between and whether they lie on one file
// system: the check is made once a folder, not once a file.
struct OneFileSystemCheck {
  std::string sourceFolder, destinationFolder;
  bool oneFileSystem = false;
};

// Where the walk is: the folder depth, the file's fork sizes, and what the folder being
// walked lends to the copies of its items.
struct CopyWalkPosition {
  uint32_t folderDepth = 0;
  uint64_t dataForkSize = 0, rsrcForkSize = 0;
  // The reference tree's item for the item being copied, found from linkReferencePath.
  std::optional<LinkReferenceItem> linkReference;
  // The folders a client's copy by path works in, held as its paths were checked
  // (copy_with_params.h): taken by the top level in place of looking the paths up again.
  std::shared_ptr<ha::copy::ClientCopyFolders> clientFolders;
  // The one note of the temporary copies of a folder's files, set by the thread that walks
  // the folder while it copies them, or of the file a request copies (copies_under_way.h).
  ha::ops::CopyNoteBatch* noteBatch = nullptr;
  // The folder whose files are being copied holds no default ACL (looked at once, when the
  // copy made it): a file made there needs no mode put right after its creation.
  bool folderHoldsNoDefaultAcl = false;
};

// What the walk found out once for the rest of the copy.
struct CopyWalkFindings {
  uint8_t linkingDisabled = 0;  // a hard link from the reference tree failed
  uint8_t verifyEachFile = 0;   // each file is hash-verified as it is written
  // Whether the copy runs as root, asked once for the copy where each file's way of being
  // made depends on it.
  std::optional<bool> runsAsRoot;
  std::shared_ptr<ha::Value> aliasPaths;  // alias files copied, to point at their targets again
};

struct CopyParams {
  CopyOptions options;
  CopyFigures figures;
  CopyFailure failure;
  CopyBufferPair buffers;
  CopyProgressMark progress;
  OneFileSystemCheck fileSystem;
  CopyWalkPosition at;
  CopyWalkFindings found;
  // Set by the top level while a tree's sub-folders are copied on the folder pool
  // (pooled_folders.h): what the copy's tasks share. Null: the tree is walked by one thread.
  std::shared_ptr<ha::copy::FolderTasks> folderTasks;
};
