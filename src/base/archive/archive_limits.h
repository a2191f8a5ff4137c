#pragma once
// Limits every archive decoder applies to outside input. Archives reach the agent before
// the client has logged in, so a decoder must stay small and bounded whatever it is fed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/build_allowance.h"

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
  // When given, the graph and the values are charged to it instead, so what one request's
  // decoding builds stays within what the request was given, whatever its shape or size.
  BuildAllowance* allowance = nullptr;

  size_t budgetFor(size_t inputSize) const { return inputSize * budgetPerInputByte + budgetFloor; }
};

// The error text and the allocation budget of one decoding pass.
class ArchiveDecodeState {
 public:
  ArchiveDecodeState(const ArchiveLimits& limits, size_t inputSize)
      : budget_(limits.budgetFor(inputSize)), allowance_(limits.allowance) {}

  // Keeps the first reason: later failures are consequences of it.
  std::nullopt_t fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return std::nullopt;
  }
  bool charge(size_t n) {
    if (allowance_) {
      if (!allowance_->charge(n)) {
        fail("archive expands beyond the memory given to it");
        return false;
      }
    } else if (n > budget_) {
      fail("archive expands beyond what its size allows");
      return false;
    } else {
      budget_ -= n;
    }
    charged_ += n;
    return true;
  }
  // What this pass has charged so far.
  size_t charged() const { return charged_; }
  const std::string& error() const { return error_; }

 private:
  size_t budget_;
  size_t charged_ = 0;
  BuildAllowance* allowance_;
  std::string error_;
};

}  // namespace ha
