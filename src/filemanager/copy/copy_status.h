#pragma once
// What a step of the copy engine gives back: done, or the failure that ends the copy, with
// its code, the side it met and the item it names, made together where the failure is met.
// The fork level knows no client path: its caller names the item (`naming`,
// `namingBySide`). A failure travels up unchanged; the top level (tree_copy.h) keeps it as
// the record's failure, which the reply reports.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/value.h"
#include "filemanager/core/copy_params.h"

namespace ha::copy {

enum class CopySide { Neither, Source, Destination };

class [[nodiscard]] CopyStatus {
 public:
  CopyStatus() = default;  // done

  // A failure of `code` met on `side`; done for a code of 0.
  static CopyStatus failed(int32_t code, CopySide side = CopySide::Neither) {
    CopyStatus s;
    s.failure_.code = code;
    return std::move(s).on(side);
  }
  static CopyStatus onSource(int32_t code) { return failed(code, CopySide::Source); }
  static CopyStatus onDestination(int32_t code) { return failed(code, CopySide::Destination); }

  bool ok() const { return failure_.code == 0; }
  int32_t code() const { return failure_.code; }
  bool metSource() const { return failure_.source; }
  bool metDestination() const { return failure_.destination; }
  const CopyFailure& failure() const { return failure_; }

  // The failure also met on `side` (a compare that fails after the copy counts as the
  // destination's as well); nothing changes for a success.
  CopyStatus on(CopySide side) && {
    if (!ok() && side == CopySide::Source) failure_.source = true;
    if (!ok() && side == CopySide::Destination) failure_.destination = true;
    return std::move(*this);
  }
  // The failure naming `path`; nothing changes for a success.
  CopyStatus naming(const std::string& path) && {
    if (!ok()) failure_.path = std::make_shared<Value>(path);
    return std::move(*this);
  }
  // The failure naming the item of the side it met: `source` when it met the source.
  CopyStatus namingBySide(const std::string& source, const std::string& destination) && {
    return std::move(*this).naming(failure_.source ? source : destination);
  }

 private:
  CopyFailure failure_;
};

// A step's result with its status: the value counts whatever the status (what was copied
// before a failure still counts).
template <class T>
struct [[nodiscard]] CopyOutcome {
  T value;
  CopyStatus status;
};

}  // namespace ha::copy
