#pragma once
// A request's large data object left in pipes by the connection that read it. On a plain
// socket the kernel moves the received pages into a pipe without a copy, and a write that
// moves them on into its file (splice) makes the one copy the transfer needs, where reading
// them into memory first and writing them from there made two. The pipes hold the whole
// object before the request is decoded, so that nothing reaches a file before the request
// arrived whole and its command accepted it, as with bytes in memory. A pipe holds at most
// what the system lets a pipe hold (1 MiB by default), so a large object fills several, in
// order.
//
// The object is a data value made on demand (value.h) whose bytes are read out of the
// pipes, once, by whatever asks for them first; a write that can move them on asks
// pipesHolding instead.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/unique_fd.h"
#include "base/value.h"

namespace ha {

// A pipe's read end (its write end closed) and the bytes it holds.
struct PipedPart {
  UniqueFd readEnd;
  size_t size = 0;
};

// A data value of the bytes that `parts` hold, in order. Asking for its bytes reads them out
// of the pipes; pipes that give fewer throw (bytes moved on are never made up). Its bytes
// are made once: not for a writer that makes them a part at a time (writeDataInParts),
// which would find the pipes emptied the second time.
Value pipedData(std::vector<PipedPart> parts);

// The pipes holding the bytes of `data` while they are only there (nobody asked for them in
// memory yet), from which the caller moves them on; none for any other value. Bytes moved
// out of them are gone: the value must not be used for its bytes afterwards.
std::span<const PipedPart> pipesHolding(const Value& data);

// The bytes a write is given: in memory, or the first `count` bytes of piped data.
class WriteBytes {
 public:
  WriteBytes(std::span<const uint8_t> bytes) : bytes_(bytes), size_(bytes.size()) {}  // NOLINT: implicit
  WriteBytes(const Bytes& bytes) : WriteBytes(std::span<const uint8_t>(bytes)) {}     // NOLINT: implicit
  WriteBytes(const Value& piped, size_t count) : piped_(&piped), size_(count) {}
  size_t size() const { return size_; }
  // The pipes to move the bytes on from, while they are only there.
  std::span<const PipedPart> pipes() const { return piped_ ? pipesHolding(*piped_) : std::span<const PipedPart>(); }
  // The bytes in memory (piped ones read out of their pipes first).
  std::span<const uint8_t> inMemory() const {
    return piped_ ? std::span<const uint8_t>(piped_->dataValue()).first(size_) : bytes_;
  }

 private:
  std::span<const uint8_t> bytes_;
  const Value* piped_ = nullptr;
  size_t size_;
};

}  // namespace ha
