#pragma once
// Changing the effective user of a setuid-root helper tool. Each answers 0 or an errno
// (Darwin numbering); every change is checked, and a failed one must end the tool.
namespace ha {

// Effective user root (the saved user is root in a setuid-root tool).
int MoreSecSetPrivilegedEUID();
// Effective user = real user; root stays in the saved user, to come back.
int MoreSecTemporarilySetNonPrivilegedEUID();
// Real, effective and saved user (and group) = the real ones, for good: afterwards the way
// back to root is checked to be closed.
int MoreSecPermanentlySetNonPrivilegedEUID();

}  // namespace ha
