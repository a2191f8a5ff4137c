#pragma once
// Records in the form one client reads and writes: its byte order and its data and inode
// widths. Going out, the caller fills the native record in host order and maps its owner
// IDs; these functions narrow it to the client's form and then put each field of that form
// into the client's byte order. Coming in, they take the client's bytes (a short block
// leaves the rest zero, extra bytes are ignored) out of its byte order, widen them to the
// native record, and the caller maps the owner IDs back.
#include <cstdint>
#include <span>

#include "base/value.h"
#include "filemanager/macfs/native_records.h"

namespace ha {

struct ClientForm {
  bool bigEndian = true;  // every byte-order setting but 1 means big-endian
  bool is64Bit = false;
  bool has64BitInodes = false;

  static ClientForm fromSettings(int clientByteOrder, bool clientIs64Bit, bool clientHas64BitINodes) {
    return ClientForm{clientByteOrder != 1, clientIs64Bit, clientHas64BitINodes};
  }
};

Bytes catalogInfoToClient(const FSCatalogInfo& info, const ClientForm& form);
FSCatalogInfo catalogInfoFromClient(std::span<const uint8_t> bytes, const ClientForm& form);
// All 16 slots travel, converted whatever the number of valid entries.
Bytes catalogInfoBlockToClient(const FSCatalogInfoBlock& block, const ClientForm& form);

Bytes volumeInfoToClient(const FSVolumeInfo& info, const ClientForm& form);
FSVolumeInfo volumeInfoFromClient(std::span<const uint8_t> bytes, const ClientForm& form);

Bytes volParmsToClient(const GetVolParmsInfoBuffer& parms, const ClientForm& form);
GetVolParmsInfoBuffer volParmsFromClient(std::span<const uint8_t> bytes, const ClientForm& form);

Bytes itemInfoToClient(const LSItemInfoRecord& info, const ClientForm& form);
LSItemInfoRecord itemInfoFromClient(std::span<const uint8_t> bytes, const ClientForm& form);

Bytes statToClient(const StructStat& st, const ClientForm& form);
StructStat statFromClient(std::span<const uint8_t> bytes, const ClientForm& form);

Bytes statFSToClient(const StructStatFS& st, const ClientForm& form);
StructStatFS statFSFromClient(std::span<const uint8_t> bytes, const ClientForm& form);

// The records below have one form for every client; only the byte order differs.
Bytes nameToClient(const HFSUniStr255& name, const ClientForm& form);
HFSUniStr255 nameFromClient(std::span<const uint8_t> bytes, const ClientForm& form);
Bytes nameBlockToClient(const HFSUniStr255Block& block, const ClientForm& form);

Bytes fsSpecToClient(const FSSpec& spec, const ClientForm& form);

Bytes catPositionToClient(const CatPositionRec& position, const ClientForm& form);
CatPositionRec catPositionFromClient(std::span<const uint8_t> bytes, const ClientForm& form);

Bytes volumeMountInfoToClient(std::span<const uint8_t> info, const ClientForm& form);

}  // namespace ha
