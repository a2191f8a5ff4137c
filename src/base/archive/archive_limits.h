#pragma once
// Limits every archive decoder applies to outside input. Archives reach the agent before
// the client has logged in, so a decoder must stay small and bounded whatever it is fed.
#include <cstddef>
#include <cstdint>

namespace ha {

struct ArchiveLimits {
  // Objects, arrays and structures inside one another, counted while reading and again
  // while mapping to values (a back-reference can make the second deeper than the first).
  uint32_t maxDepth = 256;
  // Total bytes the decoder may allocate for its graph and, separately, for the values it
  // builds: budgetPerInputByte times the input size plus budgetFloor. A back-reference
  // counts the whole referenced value again, which is what stops a small input from
  // expanding into a huge value tree.
  size_t budgetPerInputByte = 32;
  size_t budgetFloor = 256 * 1024;

  size_t budgetFor(size_t inputSize) const { return inputSize * budgetPerInputByte + budgetFloor; }
};

}  // namespace ha
