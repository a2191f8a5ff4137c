#pragma once
// The questions a record converter or an item collector asks about the client it works
// for: the record form (byte order and widths) and the mapping of user and group IDs
// between the client's numbering and this machine's. A session's front end answers for its
// client; a file manager answers for itself (its own form, IDs unchanged).
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <span>

#include "base/value.h"
#include "filemanager/macfs/native_records.h"

// The three settings that select a client record form, read together: a converter takes
// one snapshot per record, so a concurrent change never mixes two forms in one record.
struct VLClientRecordSettings {
  int32_t byteOrder = 0;  // 1 little-endian, anything else big-endian
  bool is64Bit = false;
  bool has64BitINodes = false;
};

class VLIDMappingDelegateProtocol {
 public:
  virtual ~VLIDMappingDelegateProtocol() = default;

  virtual VLClientRecordSettings clientRecordSettings() const = 0;
  int32_t clientByteOrder() const { return clientRecordSettings().byteOrder; }
  bool clientIs64Bit() const { return clientRecordSettings().is64Bit; }
  bool clientHas64BitINodes() const { return clientRecordSettings().has64BitINodes; }

  virtual uint32_t mapLocalUserToClientID(uint32_t id) const = 0;
  virtual uint32_t mapLocalGroupToClientID(uint32_t id) const = 0;
  virtual uint32_t mapClientUserToLocalID(uint32_t id) const = 0;
  virtual uint32_t mapClientGroupToLocalID(uint32_t id) const = 0;

  // The catalog and status records in the client's form, from native records whose owner
  // IDs are already the client's, and back (a short block leaves the rest zero). A delegate
  // that answers for this machine keeps the native bytes.
  virtual ha::Bytes catalogInfoForClient(const ha::FSCatalogInfo& info) const { return nativeBytes(info); }
  virtual ha::Bytes statusForClient(const ha::StructStat& st) const { return nativeBytes(st); }
  virtual ha::FSCatalogInfo catalogInfoFromClient(std::span<const uint8_t> bytes) const {
    return fromNativeBytes<ha::FSCatalogInfo>(bytes);
  }
  virtual ha::StructStat statusFromClient(std::span<const uint8_t> bytes) const {
    return fromNativeBytes<ha::StructStat>(bytes);
  }

 protected:
  template <class T>
  static ha::Bytes nativeBytes(const T& record) {
    ha::Bytes b(sizeof record);
    std::memcpy(b.data(), &record, sizeof record);
    return b;
  }
  template <class T>
  static T fromNativeBytes(std::span<const uint8_t> bytes) {
    T record{};
    std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof record));
    return record;
  }
};
