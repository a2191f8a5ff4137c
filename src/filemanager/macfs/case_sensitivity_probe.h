#pragma once
// Whether names on a volume are told apart by case, found by looking at a folder of it: 1
// case-sensitive, 0 not, -1 cannot tell.
//
// The first listed entry whose name has another case form decides: that form not found
// means case-sensitive; found as the same file, or found but not listed (exFAT over FUSE
// gives every looked-up name an inode of its own, so a folded name looks like another
// file), means not. With no such entry, a probe file "caseTEST.txt" is created exclusively
// and "CASEtest.TXT" looked up the same way; the probe is removed only when this call
// created it. A folder that cannot be listed, or written when a probe is needed, gives -1.
#include <cstdint>
#include <string>

namespace ha::macfs {

int32_t testCaseSensitivityAtPath(const std::string& folder);

}  // namespace ha::macfs
