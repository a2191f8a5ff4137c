#pragma once
// Copies and verifications that go through the discrete tasks of two file managers instead
// of fork reads and writes, for a pair of managers that cannot share open forks (one of
// them streams its file I/O, or is another agent).
//
//  - The copy: the source's load task flattens the item into an item stream and each piece
//    it hands out goes, as it is, to the destination's save task. The destination's items
//    get the destination folder's owner (the stream's owners are not asserted). A round of
//    the transfer that moved nothing waits 10 ms before the next one; a round that moved
//    data goes on at once. Every task begun is ended on every path; an aborted or skipped
//    copy leaves the partial destination for the caller to decide about.
//  - The verification: both managers aggregate their item with content hashing; the items
//    agree when counts, sizes and hashes are equal (two empty folders agree).
//
// Results, on no side: done, -128 aborted, -912 skipped, -1403 the two sides differ, -27 a
// transfer that stopped without an error of its own, or a manager's error.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "filemanager/copy/copy_status.h"
#include "filemanager/core/copy_params.h"

namespace ha::copy {

inline constexpr int32_t kTransferStoppedErr = -27;
inline constexpr int32_t kVerifyMismatchErr = -1403;

// The delegate's word between two rounds: done to go on, -128 abort, -912 skip. A pause is
// passed on to the source's task `sourceTask` (when given) and waited out in 0.5 s steps.
CopyStatus VLStreamedCopyTestUserFeedback(CopyParams& params, uint64_t bytes, std::optional<int64_t> sourceTask);

// Copies `source` (a path of the source manager) into `destinationFolder` of the
// destination manager as `name`, verifying it afterwards when the record asks for it.
CopyStatus VLStreamedCopyItemTopLevel(const std::string& source, const std::string& destinationFolder,
                                      const std::string& name, CopyParams& params);

// Compares `source` with `name` in `destinationFolder` by their aggregated totals and
// content hashes. With reportVerifiedTotals the byte counters become the verified size and
// itemsCopied the verified count.
CopyStatus VLStreamedVerifyItemTopLevel(const std::string& source, const std::string& destinationFolder,
                                        const std::string& name, CopyParams& params);

// The folder and the name of an item's path ("/a/b/" gives "/a" and "b", "/a" gives "/"
// and "a"), as the tasks of both sides take them.
std::pair<std::string, std::string> folderAndNameOf(const std::string& path);

}  // namespace ha::copy
