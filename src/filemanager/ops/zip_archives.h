#pragma once
// Moving an item into a new ZIP archive and extracting it again, through Info-ZIP's
// "/usr/bin/zip" and "/usr/bin/unzip", with the metadata ZIP cannot carry in the member
// "metadata.plist" (zip_metadata.h).
//
// Nothing is lost on a failure:
//  - an archive is made only where nothing is: it is written under a hidden name in its
//    folder and renamed into place without replacing anything (".zip" is added to a name
//    without extension, as zip itself would);
//  - the item is removed only once both zip runs succeeded and the archive is in place;
//    from then on the archive stays, even when the removal fails;
//  - an extraction moves an existing target aside instead of removing it, and moves it
//    back when the extraction fails;
//  - the member list is read before unzip runs, and an archive with a member that would
//    land outside the destination or beneath a symbolic link is refused whole;
//  - unzip writes into a folder of the agent's own inside the destination, reading the
//    archive the agent opened once, and nothing reaches the destination before everything
//    was extracted and the metadata applied (zip_extraction_folder.h).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/threaded_command_record.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/client_entries.h"
#include "filemanager/ops/outcome.h"
#include "filemanager/ops/zip_metadata.h"

namespace ha::ops {

inline constexpr const char* kZipToolPath = "/usr/bin/zip";
inline constexpr const char* kUnzipToolPath = "/usr/bin/unzip";

// The path zip writes for an archive path: ".zip" added to a last component without a dot.
std::string zipArchiveFileName(const std::string& archive);

// The item moved into an archive and the archive (its path as zipArchiveFileName gives it),
// each held as its path is checked when the command is taken (holdClientEntry): the move
// works in those folders, and the archivers are given them by the agent's descriptors.
struct ZipMoveEntries {
  ClientEntry item, archive;
};
// Both, or none where a path reaches the agent's own entry of /proc (the command is refused).
std::shared_ptr<ZipMoveEntries> holdZipMoveEntries(macfs::Store& store, const std::string& item,
                                                   const std::string& archive);

// movePath:toZIPArchiveAtPath:preserveComments:preserveACLs:preserveEAs:. 0, or: -48 when
// something is already at the archive's path; the code of a catalog or status read of the
// item that failed; the Darwin errno of metadata that could not be written or an archive
// that could not be put in place; the classic code of zip's exit status (zip_exit_codes.h);
// the code of a failed removal of the item (the archive then stays). The archive's folder
// and the item's are prepared for writing and restored afterwards. Leaves the result.
// A folder that could not be held answers as the look-up of its path did: the item's, the
// classic code of its failure; the archive's, -48, or zip's failure to write where the folder
// is missing. A path naming no item in a folder ("/", "..") as the item: -50.
Outcome<int32_t> movePathToZIPArchive(VLFileManager& fm, macfs::Store& store, const ZipMetadataForms& forms,
                                      const ZipMoveEntries& held, ZipPreserve preserve);

// The archive extracted and the folder extracted into, each held as its path is checked when
// the command is taken: the archive is read and the folder written through these only.
struct ZipExtractionEntries {
  ClientEntry archive;
  // The folder named, held; none where none is named (the archive's folder is then the
  // destination) or it could not be held (`folderError`, its Darwin errno).
  std::unique_ptr<macfs::HeldFolder> folder;
  int32_t folderError = 0;
};
// Both, or none where a path reaches the agent's own entry of /proc (the command is refused).
std::shared_ptr<ZipExtractionEntries> holdZipExtractionEntries(macfs::Store& store, const std::string& archive,
                                                               const std::optional<std::string>& folder);

// extractFile:fromZIPArchiveAtPath:toPath:applyMetadata:. Extracts every member but
// "metadata.plist" into `folder` (none: the archive's folder); with a member name and
// `applyMetadata`, applies the archive's metadata to that member. 0, or: -50 for a member
// name that is not one component (macfs::isSingleName), before anything is read; -43 for
// an archive without a readable member list; -50 for one refused for its member names; the
// classic code of a destination that cannot be held or written into; the classic
// code of unzip's exit status (-43 also when the metadata member is missing); the code of
// a target that could not be moved aside. Leaves the result.
// The archive and the folder are those `held` for the paths `archive` and `folder`.
Outcome<int32_t> extractFileFromZIPArchive(VLFileManager& fm, macfs::Store& store, const ZipMetadataForms& forms,
                                           const std::optional<std::string>& name, const std::string& archive,
                                           const std::optional<std::string>& folder, bool applyMetadata,
                                           const ZipExtractionEntries& held);

// The threaded forms: the operation runs as a threaded command of the manager storing its
// result as "ECODE" (-50 without the paths it needs; a flag not given is NO, except that a
// missing `attributes` preserves them), and the wait of the long completion delay gives the
// answer: a negative ID when it ended with 0 in time, else the positive one. The operation
// works in the entries `held` when the command was taken (none where a path is missing),
// let go as it ends.
struct ZipMoveArguments {
  std::optional<std::string> item, archive;
  std::optional<bool> comments, acls, attributes;
};
CommandID asyncMovePathToZIPArchive(VLFileManager& fm, const ZipMetadataForms& forms, const ZipMoveArguments& a,
                                    std::shared_ptr<ZipMoveEntries> held);

struct ZipExtractArguments {
  std::optional<std::string> name, archive, folder;
  std::optional<bool> applyMetadata;
};
CommandID asyncExtractFileFromZIPArchive(VLFileManager& fm, const ZipMetadataForms& forms,
                                         const ZipExtractArguments& a, std::shared_ptr<ZipExtractionEntries> held);

}  // namespace ha::ops
