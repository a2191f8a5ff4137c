#pragma once
// Copies of whole items between two file managers, driven by one CopyParams record: a
// file, a symbolic link or a folder tree from a path of the source manager into a folder of
// the destination manager under a given name. Forks go through the fork copy
// (fork_copy.h); each item is read once into a record (ops::CollectedItem, from the folder's
// listing or ops/collected_info.h) and its information applied from that record
// (ops/collection_applier.h).
//
//  - Folders are made first with a busy creation date, their files are copied before their
//    sub-folders, and their own information (real creation date, flags, owner, the
//    immutable flag last) is applied after their contents. A tree deeper than
//    maxFolderDepth (0: 200) fails with -1 at the first folder too deep.
//  - Both trees are walked through folder descriptors: the folder a client named is looked
//    up once, each folder beneath is made (or, on the source, opened) and held without
//    following a link, and every item in it is reached through that descriptor.
//  - Files of a reference tree ("T") whose twin is unchanged are hard-linked instead of
//    copied (hard_link_match.h); a link that fails turns linking off for the copy.
//  - The first failure ends the copy. Nothing already copied is undone, except the file
//    this copy made while its forks or information failed; an item that was at the name
//    before is never removed.
//  - Verification compares every fork after copying it and then re-reads the source's
//    sizes: a source that changed while it was copied gives -3168. Between two different
//    managers that both aggregate, one of them another agent, the content hashes of both
//    sides are compared instead (streamed_copy.h): of the whole item after the copy, which
//    removes the copied item when they differ, or of each file as it is written when the
//    copy has a reference folder.
//  - A symbolic link is made under the destination name it was given.
//  - In a drop box (a folder the copying user may write but not read) items get the
//    source's own values, and a catalog write that fails there is no error.
//
// The caller (copy_with_params.h) fills both managers and both buffers and holds what the
// buffers need; the record's figures and its one failure describe the outcome. Each step
// gives its status (copy_status.h): the first failure, with its code, side and item, goes
// up as it is and becomes the record's failure at the top.
#include <cstdint>
#include <optional>
#include <string>

#include "base/classic_types.h"
#include "filemanager/copy/copy_status.h"
#include "filemanager/core/copy_params.h"
#include "filemanager/ops/collected_info.h"
#include "filemanager/ops/outcome.h"

namespace ha::copy {

// Codes of the tree copy.
inline constexpr int32_t kFolderTooDeepErr = -1;
inline constexpr int32_t kSourceChangedErr = -3168;
inline constexpr int32_t kLinkNotCopiedErr = -9082;
inline constexpr int32_t kExceptionCaughtErr = -2070;

// VLCopyItemTopLevel: the record's figures and the copy's code; a failure's code, path and
// side are in the record's failure as well.
ops::Outcome<CopyFigures> VLCopyItemTopLevel(const std::string& source, const std::string& destinationFolder,
                                             const std::string& name, CopyParams& params);
namespace tree {
struct CopyFolder;
}
// VLCopyFolder and VLCopyFile: the item `sourceName` of `sourceFolder` copied as `name` into
// `destinationFolder`, both folders held by the copy (tree_copy_parts.h); `info` is the
// source item's record, collected with the copy's information word;
// `sourceAclAttributes`, when its folder's listing or its own collection read them, whether
// the file keeps any access control list attribute. `apart`: the folder is copied on the
// folder pool beside other sub-folders of its folder, so the folders it holds begin trails
// of their own.
CopyStatus VLCopyFolder(const tree::CopyFolder& sourceFolder, const std::string& sourceName,
                        const ops::CollectedItem& info, const tree::CopyFolder& destinationFolder,
                        const std::string& name, CopyParams& params, bool apart = false);
CopyStatus VLCopyFile(const tree::CopyFolder& sourceFolder, const std::string& sourceName,
                      const ops::CollectedItem& info, const tree::CopyFolder& destinationFolder,
                      const std::string& name, CopyParams& params,
                      std::optional<bool> sourceAclAttributes = std::nullopt);

// The creation date a folder carries while its contents are written.
UTCDateTime busyCreationDate();

// How the re-check of a busy source waits (2 s); tests replace it.
using BusySourceWait = void (*)(double seconds);
void setBusySourceWait(BusySourceWait wait);

}  // namespace ha::copy
