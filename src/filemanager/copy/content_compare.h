#pragma once
// The comparison half of the copy engine: whether an item of the source manager and an item
// of the destination manager hold the same content. Forks are compared block by block with
// the record's two buffers (the first the source block, the second the destination
// block), the source read on its manager's interleave queue while the destination is read
// on the calling thread (both on the calling thread with synchronousWrites). Reads go to
// the disk, not the page cache, so a verification sees what was written. Every return waits
// for a queued source read, so the buffers and forks may be let go when a call returns.
//
// Results: done when equal, -1403 content differs, -39 sizes (or link contents at the top
// level) differ, -43 an item missing on one side, -208 a file on one side and a folder on
// the other, or a file-manager error, each with the side it met where there is one.
#include <cstdint>
#include <string>

#include "filemanager/copy/copy_status.h"
#include "filemanager/core/copy_params.h"

// `destinationFork` is a descriptor the caller opened (it stays open) or 0. A size of 0 is
// equal without opening anything. With auditing on, a difference is logged with a 64-byte
// window of each side around the first differing byte.
ha::copy::CopyStatus VLCompareFork(const std::string& sourcePath, int64_t forkSize, const std::string& destinationPath,
                                   int64_t destinationFork, const std::string& forkName, CopyParams& params);
ha::copy::CopyStatus VLCompareFile(const std::string& sourcePath, const std::string& destinationPath,
                                   CopyParams& params);
ha::copy::CopyStatus VLCompareFolder(const std::string& sourcePath, const std::string& destinationPath,
                                     CopyParams& params);
// Between two different managers that both run the aggregation task, an item that is not
// a symbolic link is compared by the content hashes of both sides (streamed_copy.h);
// every other pair compares here.
ha::copy::CopyStatus VLCompareItemTopLevel(const std::string& sourcePath, const std::string& destinationPath,
                                           CopyParams& params);
