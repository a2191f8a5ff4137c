#pragma once
// The POSIX ACLs an item's collected information carries beside its ACL text: "ap", a
// dictionary of "access" and (a folder's) "default", each in the kernel's attribute form with
// this machine's IDs. The text says what each account may do, which is all a client reads;
// what the masks narrow away (named entries wider than the mask, the owning group's own
// entry, a folder's default mask) travels here, so that applying the information to another
// item gives it the source's ACLs exactly.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/value.h"
#include "filemanager/macfs/acl_text.h"

namespace ha::ops {

inline constexpr const char* kCollectedPosixAclsKey = "ap";

Value collectedPosixAcls(const macfs::PosixAcls& acls);

// The carried ACLs to give an item in place of the entries its text makes, when they say
// exactly what the text says (`fromText`, this machine's accounts) and what the mode's group
// bits say; none otherwise (a client changed the text or the mode, or the accounts are
// numbered differently here): the text rules then. `mask` is the access ACL's, which the mode
// written after it must keep as its group bits; none when there is no access ACL.
struct CarriedPosixAcls {
  macfs::PosixAcls acls;
  std::optional<uint8_t> mask;
};
std::optional<CarriedPosixAcls> carriedPosixAclsMatching(const Value* carried,
                                                         const std::vector<macfs::PosixAclEntry>& fromText,
                                                         uint8_t groupBits, bool folder);

}  // namespace ha::ops
