#pragma once
// What can keep a root process from reading every file besides its capabilities: a user
// namespace other than the machine's first (root there reads only files of mapped owners)
// and an AppArmor profile.
#include <optional>
#include <string>
#include <string_view>

namespace ha {

bool isInInitialUserNamespace();
// The process's AppArmor label; none when AppArmor is not there to ask.
std::optional<std::string> appArmorLabel();
// "unconfined" (with or without the kernel's line end), or nothing at all, is unconfined;
// any profile, enforcing or complaining, is not.
bool appArmorLabelIsUnconfined(std::string_view label);
// Whether the process may read, write and search every item the kernel's generic check
// decides: CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH both effective, in the machine's first
// user namespace, under no AppArmor profile.
bool holdsFullDiskAccess();
// Whether an SELinux policy is enforced: its labels may refuse even such a process an item.
bool selinuxEnforces();

}  // namespace ha
