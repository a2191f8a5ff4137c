#pragma once
// The content hash of an aggregation, byte for byte, so that two machines hashing the same
// tree agree. H starts as none and is carried through a depth-first walk:
//
//   folder        H = SHA-1(H, or 20 zero bytes, followed by the UTF-8 of its names sorted
//                 by UTF-16 code units and joined by ":", or ":empty:" for no names)
//   regular file  its forks (data, then resource) in chunks of 524288 bytes, each chunk
//                 hashed behind the digest before it: D = SHA-1(D ‖ chunk), D starting as
//                 H or 20 zero bytes; H = the last D, or none when no chunk was hashed
//   anything else H unchanged
//
// Names sort by UTF-16 code units, as the client platform's plain comparison does, so a
// peer there computes the same hash: U+FF5E sorts after U+1F600 here although its UTF-8
// bytes sort before.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/value.h"

namespace ha::tasks {

inline constexpr size_t kContentHashSize = 20;
inline constexpr uint32_t kContentHashChunkSize = 524288;

// Sorts names by their UTF-16 code units; false, leaving them as they were, when one is not
// well-formed UTF-8.
bool sortNamesForContentHash(std::vector<std::string>& names);

// The folder step: the new H for a folder whose names are `sortedNames`.
Bytes folderContentHash(const std::optional<Bytes>& seed, const std::vector<std::string>& sortedNames);

// The file step, chunk by chunk through one buffer of 20 + chunk size bytes: the running
// digest in its first 20 bytes, each chunk read into the rest.
class ContentHashChain {
 public:
  // `seed` (its first 20 bytes) or 20 zero bytes start the chain; a chunk size of 0 is the
  // standard 524288.
  explicit ContentHashChain(const std::optional<Bytes>& seed, uint32_t chunkSize = 0);

  // Where the next chunk goes: chunkSize() bytes.
  std::span<uint8_t> chunk() { return std::span<uint8_t>(buffer_).subspan(kContentHashSize); }
  size_t chunkSize() const { return buffer_.size() - kContentHashSize; }
  // Hashes the running digest and the first `n` bytes of chunk() (n ≥ 1) into the new digest.
  void hashChunk(size_t n);
  // Hashes `bytes` in chunks of chunkSize(), each copied into chunk().
  void hashBytes(std::span<const uint8_t> bytes);
  // The last digest; none when no chunk was hashed.
  std::optional<Bytes> result() const;

 private:
  std::vector<uint8_t> buffer_;
  bool hashed_ = false;
};

}  // namespace ha::tasks
