#pragma once
// A datagram's payload as the connection read it: whole, or, for a large property list that
// carries a large data object (the data of a write), with that object's bytes read into a
// buffer of their own. The decoded value then keeps that buffer as the object's data: the
// bytes are not copied out of the payload a second time, and they are written from where
// the socket put them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/value.h"

namespace ha {

// Data objects from this size on are read apart.
inline constexpr size_t kApartDataSize = size_t(1) << 20;
// How far into a payload the data object's marker is looked for.
inline constexpr size_t kApartScanBytes = 4096;

struct ReceivedPayload {
  Bytes whole;  // the payload, when it is not split
  // Split: the payload's bytes before the data object and after it, each in a buffer of its
  // own size (a few hundred bytes for a write), and the data value holding the object's
  // bytes: no memory of the payload's size is set up for the parts around the data.
  Bytes head;
  Value data;
  Bytes tail;

  bool split() const { return !data.isNull(); }
  size_t size() const { return split() ? head.size() + data.dataSize() + tail.size() : whole.size(); }
  // Puts the data object's bytes back in place: the payload is whole afterwards (one copy).
  void join();
};

// Where a binary property list of `payloadSize` bytes whose first bytes are `prefix` seems
// to hold a data object of kApartDataSize bytes or more: the first data marker with a 4- or
// 8-byte length in the prefix whose bytes end before the list's trailer. Offset and size of
// its bytes. Only a guess: the parse confirms it or the payload is joined and parsed whole.
struct ApartData {
  size_t offset = 0;
  size_t size = 0;
};
std::optional<ApartData> findLargeDataObject(std::span<const uint8_t> prefix, size_t payloadSize);

}  // namespace ha
