#pragma once
// A test that enters a mount namespace of its own gets a copy of every mount on the machine,
// other tests' loop volumes and FUSE mounts among them. While that copy lives, those tests'
// unmounts end nothing: the file system stays alive, a FUSE daemon keeps what it has not
// written, a loop device stays attached, and a test that mounts the same image again reads
// it stale. Entering through here lets go of those copies at once.
#include <filesystem>
#include <string>
#include <vector>

namespace ha::test {

// The mount points of this namespace inside tests' temporary folders ("ha-test-*"), innermost
// first, except those at or beneath one of `keep`.
std::vector<std::string> otherTestsMounts(const std::vector<std::filesystem::path>& keep = {});

// Detaches each of `mounts` in this namespace. System calls only: usable in a child between
// fork and exec.
void detachMounts(const std::vector<std::string>& mounts);

// For a child between fork and exec that enters a mount namespace of its own: made before the
// fork, it detaches there the copies of other tests' mounts as they are at that moment (a list
// read before the fork would miss a volume mounted in between). System calls only.
class OtherTestsMountsDetacher {
 public:
  OtherTestsMountsDetacher();
  void detachNow();

 private:
  std::string prefix_;
  std::vector<char> table_;
};

// A mount namespace of the calling thread's own, every mount in it private (nothing made or
// removed here reaches the machine's), the copies of other tests' mounts detached. Answers
// what failed, empty on success.
std::string enterPrivateMountNamespace(const std::vector<std::filesystem::path>& keep = {});

}  // namespace ha::test
