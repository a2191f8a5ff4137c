#pragma once
// Network tests run in a private network namespace holding only its own loopback, so a
// listener on the any-address is reachable from nowhere but this process.
#include <gtest/gtest.h>

namespace ha::test {

// Moves the calling thread (and the threads it starts later) into a new network namespace
// and brings its loopback up. Once per process; false when the system refuses (not root).
bool enterPrivateNetworkNamespace();

// Brings this namespace's loopback up.
bool bringLoopbackUp();

// Registers an environment that enters the namespace before the first test; tests that
// listen call requirePrivateNetwork() first.
class PrivateNetworkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
};

}  // namespace ha::test

// In a test: skips unless the process runs in its private namespace.
#define HA_REQUIRE_PRIVATE_NETWORK()                                     \
  do {                                                                   \
    if (!::ha::test::enterPrivateNetworkNamespace())                     \
      GTEST_SKIP() << "needs a private network namespace (run as root)"; \
  } while (0)
