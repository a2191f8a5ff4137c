#pragma once
// Large reads of a fork or descriptor for a client's reply, read only as the reply is
// written: a part at a time into the writer's buffer while the bytes are still in the
// caches (never the whole read held, never zero-filled), or straight into the payload's
// own buffer when the reply needs its bytes whole (enciphered or compressed). The length is
// fixed when the read is asked for, from the file's size then; a file that fails or comes
// out shorter while the reply is written ends the session (the reply's length is already
// on its way) instead of sending bytes the file did not hold.
#include <cstdint>

#include "base/unique_fd.h"
#include "base/value.h"

namespace ha::ops {

// Reads of this many bytes and more are read as they are sent.
inline constexpr uint64_t kStreamedReadSize = uint64_t(1) << 20;

// `length` bytes of `source` from `offset`, read as the value is made. `dropCache` drops
// the file's cached pages once the last part is read (the no-cache hint).
Value streamedRead(UniqueFd source, uint64_t offset, uint64_t length, bool dropCache);

}  // namespace ha::ops
