#pragma once
// The POSIX calls by path, in the platform's record forms. Each returns 0 or -1 and leaves
// 0 or the Darwin errno of the failing call (22 for a null path, where the call checks).
#include <cstdint>
#include <optional>
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/native_records.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/link_copy_move.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// The platform's dev_t of a device number (major << 32 | minor): major in the high 8 bits,
// minor in the low 24.
int32_t platformDevice(uint64_t device);

// A C path of the client: absent for a null pointer.
using CPath = std::optional<std::string>;

// The platform's dev_t of a device number (ItemStatus::device): major in the high 8 bits,
// minor in the low 24.
int32_t platformDevice(uint64_t device);

struct StatResult {
  int32_t result = -1;
  StructStat record{};  // zero on failure
};
AuditArg auditResult(const StatResult& r);
AuditArg auditResult(int32_t result);

// lstatPath:result:mappingDelegate:. The item itself (a final link is described); a failed
// look-up is made once more and the second answer decides. st_dev and st_rdev are
// major << 24 | minor; the birth time is the item's creation date (metadata.h); st_flags
// are the client's flags (flags.h). With a delegate, the owner
// and group are the client's IDs.
Outcome<StatResult> lstatPath(VLFileManager& fm, macfs::Store& store, const CPath& path,
                              const VLIDMappingDelegateProtocol* delegate);
// The stat record lstatPath answers, from the item's metadata.
StructStat statRecordOf(const macfs::ItemMetadata& m, const VLIDMappingDelegateProtocol* delegate);

// lchownPath:toUserID:toGroupID: (this machine's IDs).
Outcome<int32_t> lchownPath(VLFileManager& fm, macfs::Store& store, const CPath& path, uint32_t user,
                            uint32_t group);
// linkPath:toPath: (a hard link `to` of the item at `from`, made in the entries `held` for
// them: linkHeldEntries); 22 (EINVAL) where a path is missing, nothing then held.
Outcome<int32_t> linkPath(VLFileManager& fm, macfs::Store& store, const CPath& from, const CPath& to,
                          const std::optional<ClientLinkEntries>& held);
// chmodPath:toValue:. A symbolic link is left as it is, and so is its target: Linux links
// have no mode, and following the link would change another item's mode as root.
Outcome<int32_t> chmodPath(VLFileManager& fm, macfs::Store& store, const CPath& path, uint16_t mode);
// chflagsPath:toValue: on the item itself (a link's flags are the link's own). When the
// flags are refused and hold the restricted or tracked bit, the call is made once more
// without those two, and that decides. No null check: a null path fails as the system
// call would, with 14 (EFAULT).
Outcome<int32_t> chflagsPath(VLFileManager& fm, macfs::Store& store, const CPath& path, uint32_t flags);
// chflagsNSPath:toValue:: the same call without the second try.
Outcome<int32_t> chflagsNSPath(VLFileManager& fm, macfs::Store& store, const CPath& path, uint32_t flags);

struct StatfsResult {
  int32_t result = -1;
  StructStatFS record{};
};
AuditArg auditResult(const StatfsResult& r);
// statfsPath:result: (following a final link). A failed statfs leaves its errno and goes
// on: words 5 to 7 of f_reserved are cleared, and set (1, the format capabilities, their
// known mask) when the volume's type has capabilities in the table.
Outcome<StatfsResult> statfsPath(VLFileManager& fm, macfs::Store& store, const CPath& path);

}  // namespace ha::ops
