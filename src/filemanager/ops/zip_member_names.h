#pragma once
// The members an extraction may write, checked before unzip runs: the names come from
// outside, and unzip runs as root. An archive is refused whole when any member would land
// outside the destination folder (an absolute name, a ".." component) or beneath a
// symbolic link (a link member, or a link already in the destination folder), since a
// write beneath a link lands wherever the link points.
#include <string>
#include <vector>

#include "filemanager/macfs/store.h"
#include "filemanager/macfs/zip_member_list.h"

namespace ha::ops {

// A member name's components as unzip takes them apart ("/" and "\" both separate; empty
// and "." components dropped); nothing for an absolute name or one with "..".
std::optional<std::vector<std::string>> zipMemberComponents(const std::string& name);

// Whether every member of the list may be extracted into the held `folder` (read on the
// store; none: a folder that could not be held, so only the names are checked).
bool zipMembersStayInside(macfs::Store& store, const std::vector<macfs::ZipMember>& members,
                          const macfs::HeldFolder* folder);

}  // namespace ha::ops
