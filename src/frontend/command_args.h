#pragma once
// The arguments of one file command, read out of the request by the kinds its row names.
// One argument is the payload itself; two or more come from a dictionary keyed "0", "1", ...
// Nothing here throws or fails: an absent argument, or an object of another class, reads
// as absent (nil), 0 or NO, and numbers follow the platform's accessors, so a string "12"
// read as an int is 12.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/value.h"
#include "frontend/command_table.h"

namespace ha {

inline constexpr size_t kFSRefSize = 80;
inline constexpr size_t kHFSUniStr255Size = 512;
using FSRefBytes = std::array<uint8_t, kFSRefSize>;
using NameBytes = std::array<uint8_t, kHFSUniStr255Size>;

class CommandArgs {
 public:
  // Reads every argument of the row out of `payload` (which must outlive this object).
  // `lastError` is the session's last error before this command (what 1009 answers).
  CommandArgs(const CommandRow& row, const Value& payload, int32_t lastError = 0);

  int32_t sessionLastError() const { return lastError_; }

  // The argument when it has the class its kind expects; null when absent or of another class.
  const Value* object(size_t i) const { return slots_[i].object; }
  // Text of a path or string argument; empty when absent.
  const std::string& string(size_t i) const;
  bool has(size_t i) const { return slots_[i].object != nullptr; }
  // Text of a path or string argument; none when absent (operations tell nil from "").
  std::optional<std::string> optionalString(size_t i) const {
    if (!has(i)) return std::nullopt;
    return string(i);
  }

  int32_t intValue(size_t i) const { return int32_t(slots_[i].integer); }
  int16_t shortValue(size_t i) const { return int16_t(slots_[i].integer); }
  int64_t longValue(size_t i) const { return slots_[i].integer; }
  uint64_t unsignedLongLongValue(size_t i) const { return uint64_t(slots_[i].integer); }
  bool boolValue(size_t i) const { return slots_[i].integer != 0; }
  double doubleValue(size_t i) const { return slots_[i].real; }
  int64_t commandID(size_t i) const { return slots_[i].integer; }

  // A byte path or byte name: the data's bytes up to the first NUL (or all of them).
  std::string_view bytePath(size_t i) const { return slots_[i].bytes; }
  // The first 80 (512) bytes of the data, zero-filled where it is shorter.
  FSRefBytes fsRef(size_t i) const;
  NameBytes name(size_t i) const;

 private:
  struct Slot {
    const Value* object = nullptr;
    int64_t integer = 0;  // every integer kind and BOOL, as its accessor read it
    double real = 0;
    std::string_view bytes;
  };
  std::array<Slot, kMaxCommandArgs> slots_{};
  int32_t lastError_ = 0;
};

}  // namespace ha
