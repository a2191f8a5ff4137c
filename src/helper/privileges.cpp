/*
 * Moves the process between root and the real user, reading the IDs back after each change of user
 * instead of relying on the call's result alone.
 */
#include "helper/privileges.h"

#include <unistd.h>

#include "base/darwin_errno.h"
#include "base/errors.h"

namespace ha {

int MoreSecSetPrivilegedEUID() {
  if (setresuid(uid_t(-1), 0, uid_t(-1)) != 0) return lastDarwinErrno();
  return geteuid() == 0 ? 0 : kDarwinEPERM;
}

int MoreSecTemporarilySetNonPrivilegedEUID() {
  uid_t real = getuid();
  if (setresuid(uid_t(-1), real, uid_t(-1)) != 0) return lastDarwinErrno();
  return geteuid() == real ? 0 : kDarwinEPERM;
}

int MoreSecPermanentlySetNonPrivilegedEUID() {
  uid_t uid = getuid();
  gid_t gid = getgid();
  // The group goes first: once the user is no longer root, the process may lack the right to
  // change its group IDs.
  if (setresgid(gid, gid, gid) != 0) return lastDarwinErrno();
  if (setresuid(uid, uid, uid) != 0) return lastDarwinErrno();
  uid_t r, e, s;
  if (getresuid(&r, &e, &s) != 0) return lastDarwinErrno();
  if (r != uid || e != uid || s != uid) return kDarwinEPERM;
  // With the saved user cleared, root must be out of reach.
  if (uid != 0 && setresuid(uid_t(-1), 0, uid_t(-1)) == 0) return kDarwinEPERM;
  return 0;
}

}  // namespace ha
