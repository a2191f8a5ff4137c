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

// Detaches, in a mount namespace just entered, the copies of other tests' mounts (those inside
// tests' temporary folders, "ha-test-*") as the namespace holds them at that moment. Made
// beforehand, detachNow() makes system calls only: a child between fork and exec may use it.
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
std::string enterPrivateMountNamespace();

}  // namespace ha::test
