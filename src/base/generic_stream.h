#pragma once
// VLBGenericStreamProtocol: a byte stream that atom records are written to and read from.
// "Examine" operations look at bytes without consuming them. Each side can be locked
// (closed); locking a side is how one end tells the other that the exchange is over.
// The last group of operations is optional: the defaults say "not offered".
#include <cstdint>
#include <optional>
#include <span>

#include "base/value.h"

class VLBGenericStreamProtocol {
 public:
  virtual ~VLBGenericStreamProtocol() = default;

  virtual uint64_t optimalWriteSize() const = 0;
  virtual void purge() = 0;

  virtual bool canWriteDataOfSize(uint64_t size) = 0;
  // Blocking: true only when every byte was written.
  virtual bool writeData(std::span<const uint8_t> data) = 0;
  // Writes only when all of it fits now.
  virtual bool writeFullData(std::span<const uint8_t> data) = 0;

  virtual bool canReadDataOfSize(uint64_t size) = 0;
  virtual std::optional<ha::Bytes> readData() = 0;
  // Blocking: exactly `size` bytes, or nothing.
  virtual std::optional<ha::Bytes> readDataOfSize(uint64_t size) = 0;
  // Only when `size` bytes are there now.
  virtual std::optional<ha::Bytes> readFullDataOfSize(uint64_t size) = 0;

  virtual bool canExamineDataOfSize(uint64_t size) = 0;
  virtual std::optional<ha::Bytes> examineData() = 0;
  virtual std::optional<ha::Bytes> examineDataOfSize(uint64_t size) = 0;
  virtual std::optional<ha::Bytes> examineFullDataOfSize(uint64_t size) = 0;
  virtual void ignoreDataOfSize(uint64_t size) = 0;

  virtual bool isDataAvailable() const = 0;
  // The write side is locked and every byte has been read ("depleated" is the protocol's
  // own spelling).
  virtual bool depleated() const = 0;
  virtual bool readLocked() const = 0;
  virtual void setReadLocked(bool locked) = 0;
  virtual bool writeLocked() const = 0;
  virtual void setWriteLocked(bool locked) = 0;

  // Optional.
  // Logs the stream's state (never its bytes).
  virtual void dump() {}
  virtual std::optional<uint64_t> availableWriteDataSize() const { return std::nullopt; }
  virtual std::optional<uint64_t> availableReadDataSize() const { return std::nullopt; }
  virtual std::optional<uint64_t> writeMarkerPosition() const { return std::nullopt; }
};
