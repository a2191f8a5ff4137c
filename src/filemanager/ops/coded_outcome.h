#pragma once
// Small helpers of the fork and file families: an outcome that fails with a code, and a
// store failure as the classic code the client is told.
#include "filemanager/core/file_manager.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

template <class T>
Outcome<T> failedWith(T value, int32_t code) {
  return {std::move(value), LastError::code(code)};
}
// A status whose value is its own code.
inline Outcome<int16_t> statusOf(int32_t code) { return {int16_t(code), LastError::code(code)}; }
inline int32_t carbonCode(int error) { return VLFileManager::coerceToCarbonErrorCode(error); }

}  // namespace ha::ops
