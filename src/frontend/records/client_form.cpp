/*
 * Builds the bytes a client expects from native records, and native records from a client's bytes.
 * Outbound, a width mapper runs first and the byte-order converter second, because the converter
 * works on the layout the client sees; inbound, the two steps run in reverse. The templates at the
 * top fix that order once, and most of the functions below only pick a record type, a mapper and a
 * converter from the flags in ClientForm. No state is kept between calls.
 */
#include "frontend/records/client_form.h"

#include "frontend/records/byte_order.h"
#include "frontend/records/client_records.h"
#include "base/record_bytes.h"
#include "frontend/records/record_widths.h"

namespace ha {

namespace {

// Outbound: `record` is already in the client's width; put it into the client's order.
template <class T, class ToBE>
Bytes send(T record, const ClientForm& form, ToBE toBE) {
  // The conversion runs on the by-value copy, so the caller's record stays in host order and can
  // be sent again to another client.
  if (form.bigEndian) toBE(&record);
  return packageRecord(record);
}

// Only Narrow has to be named at the call; the other types are deduced from the arguments.
template <class Narrow, class Native, class Map, class ToBE>
Bytes sendNarrowed(const Native& native, const ClientForm& form, Map map, ToBE toBE) {
  // The narrow record starts uninitialised, so the mapper must set every field, including those
  // documented as always 0.
  Narrow narrow;
  map(&native, &narrow);
  return send(narrow, form, toBE);
}

// Inbound: take the client's bytes out of its order in its own width.
template <class T, class FromBE>
T receive(std::span<const uint8_t> bytes, const ClientForm& form, FromBE fromBE) {
  T record = unpackageRecord<T>(bytes);
  // A little-endian client already shares the agent's order, so its bytes are used as unpacked.
  if (form.bigEndian) fromBE(&record);
  return record;
}

// Narrow and Native are both named at the call, since neither appears in the parameters and so
// neither can be deduced.
template <class Narrow, class Native, class Map, class FromBE>
Native receiveWidened(std::span<const uint8_t> bytes, const ClientForm& form, Map map, FromBE fromBE) {
  // Byte order has to be undone while the record still has the client's widths. A big-endian
  // 32-bit 5 reads raw as 0x05000000; widened to 64 bits first and reversed afterwards it would
  // become 0x0000000500000000 instead of 5.
  const Narrow narrow = receive<Narrow>(bytes, form, fromBE);
  Native native;
  map(&narrow, &native);
  return native;
}

}  // namespace

// The lambda is generic, so one converter name is resolved against whichever record type send or
// receive passes in; a bare overloaded name could not be deduced as a template argument.
#define HA_CONVERTER(fn) [](auto* record) { fn(record); }

// The data width alone decides here: a 64-bit client gets the 148-byte native layout, a 32-bit one
// the 144-byte layout. The inode width plays no part.
Bytes catalogInfoToClient(const FSCatalogInfo& info, const ClientForm& form) {
  if (form.is64Bit) return send(info, form, HA_CONVERTER(Convert_toBE_FSCatalogInfo));
  return sendNarrowed<VL32_FSCatalogInfo>(info, form, MapFSCatalogInfoTo32, HA_CONVERTER(Convert_toBE_FSCatalogInfo));
}

FSCatalogInfo catalogInfoFromClient(std::span<const uint8_t> bytes, const ClientForm& form) {
  if (form.is64Bit) {
    return receive<FSCatalogInfo>(bytes, form, HA_CONVERTER(Convert_fromBE_FSCatalogInfo));
  }
  return receiveWidened<VL32_FSCatalogInfo, FSCatalogInfo>(bytes, form, MapFSCatalogInfoTo64,
                                                           HA_CONVERTER(Convert_fromBE_FSCatalogInfo));
}

// The whole array crosses as one record, so a 32-bit client gets 16 * 144 = 2304 bytes.
Bytes catalogInfoBlockToClient(const FSCatalogInfoBlock& block, const ClientForm& form) {
  if (form.is64Bit) return send(block, form, HA_CONVERTER(Convert_toBE_FSCatalogInfoBlock));
  return sendNarrowed<VL32_FSCatalogInfoBlock>(block, form, MapFSCatalogInfoBlockTo32,
                                               HA_CONVERTER(Convert_toBE_FSCatalogInfoBlock));
}

// The two forms differ by two bytes, 128 against 126, because driverRefNum is a 32-bit field in
// the native record and a 16-bit one in the narrow record.
Bytes volumeInfoToClient(const FSVolumeInfo& info, const ClientForm& form) {
  if (form.is64Bit) return send(info, form, HA_CONVERTER(Convert_toBE_FSVolumeInfo));
  return sendNarrowed<VL32_FSVolumeInfo>(info, form, MapFSVolumeInfoTo32, HA_CONVERTER(Convert_toBE_FSVolumeInfo));
}

FSVolumeInfo volumeInfoFromClient(std::span<const uint8_t> bytes, const ClientForm& form) {
  if (form.is64Bit) {
    return receive<FSVolumeInfo>(bytes, form, HA_CONVERTER(Convert_fromBE_FSVolumeInfo));
  }
  return receiveWidened<VL32_FSVolumeInfo, FSVolumeInfo>(bytes, form, MapFSVolumeInfoTo64,
                                                         HA_CONVERTER(Convert_fromBE_FSVolumeInfo));
}

Bytes volParmsToClient(const GetVolParmsInfoBuffer& parms, const ClientForm& form) {
  if (form.is64Bit) return send(parms, form, HA_CONVERTER(Convert_toBE_GetVolParmsInfoBuffer));
  return sendNarrowed<VL32_GetVolParmsInfoBuffer>(parms, form, MapGetVolParmsInfoBufferTo32,
                                                  HA_CONVERTER(Convert_toBE_GetVolParmsInfoBuffer));
}

GetVolParmsInfoBuffer volParmsFromClient(std::span<const uint8_t> bytes, const ClientForm& form) {
  if (form.is64Bit) {
    return receive<GetVolParmsInfoBuffer>(bytes, form, HA_CONVERTER(Convert_fromBE_GetVolParmsInfoBuffer));
  }
  return receiveWidened<VL32_GetVolParmsInfoBuffer, GetVolParmsInfoBuffer>(
      bytes, form, MapGetVolParmsInfoBufferTo64, HA_CONVERTER(Convert_fromBE_GetVolParmsInfoBuffer));
}

// Here the 32-bit form is the longer one, 24 bytes against 20, so "narrowed" refers to the width
// of its fields and not to the record's size.
Bytes itemInfoToClient(const LSItemInfoRecord& info, const ClientForm& form) {
  if (form.is64Bit) return send(info, form, HA_CONVERTER(Convert_toBE_LSItemInfoRecord));
  return sendNarrowed<VL32_LSItemInfoRecord>(info, form, MapLSItemInfoRecordTo32,
                                             HA_CONVERTER(Convert_toBE_LSItemInfoRecord));
}

LSItemInfoRecord itemInfoFromClient(std::span<const uint8_t> bytes, const ClientForm& form) {
  if (form.is64Bit) {
    return receive<LSItemInfoRecord>(bytes, form, HA_CONVERTER(Convert_fromBE_LSItemInfoRecord));
  }
  return receiveWidened<VL32_LSItemInfoRecord, LSItemInfoRecord>(bytes, form, MapLSItemInfoRecordTo64,
                                                                 HA_CONVERTER(Convert_fromBE_LSItemInfoRecord));
}

// Without 64-bit inodes a client takes the 96-byte form whatever its data width.
Bytes statToClient(const StructStat& st, const ClientForm& form) {
  if (!form.has64BitInodes) {
    return sendNarrowed<VL32_stat>(st, form, MapStat64_64To32, HA_CONVERTER(Convert_toBE_StructStat));
  }
  // Inode numbers are 64-bit from here on, and the data width chooses between the 144-byte and the
  // 108-byte layout.
  if (form.is64Bit) return send(st, form, HA_CONVERTER(Convert_toBE_StructStat));
  return sendNarrowed<VL64_32_stat>(st, form, MapStat64_64To64_32, HA_CONVERTER(Convert_toBE_StructStat));
}

StructStat statFromClient(std::span<const uint8_t> bytes, const ClientForm& form) {
  // The tests must pick the same layout as statToClient for a given client, or the fields would be
  // read at the wrong offsets. VL32_stat holds no birth time, so in this branch the native birth
  // time cannot come from the client.
  if (!form.has64BitInodes) {
    return receiveWidened<VL32_stat, StructStat>(bytes, form, MapStat32To64_64,
                                                 HA_CONVERTER(Convert_fromBE_StructStat));
  }
  if (form.is64Bit) return receive<StructStat>(bytes, form, HA_CONVERTER(Convert_fromBE_StructStat));
  return receiveWidened<VL64_32_stat, StructStat>(bytes, form, MapStat64_32To64_64,
                                                  HA_CONVERTER(Convert_fromBE_StructStat));
}

// statfs follows the inode width only.
Bytes statFSToClient(const StructStatFS& st, const ClientForm& form) {
  if (form.has64BitInodes) return send(st, form, HA_CONVERTER(Convert_toBE_StructStatFS));
  return sendNarrowed<VL32_statfs>(st, form, MapStatFSTo32, HA_CONVERTER(Convert_toBE_StructStatFS));
}

// As in statFSToClient, is64Bit is not consulted: the choice is between 2168 and 272 bytes by
// inode width.
StructStatFS statFSFromClient(std::span<const uint8_t> bytes, const ClientForm& form) {
  if (form.has64BitInodes) {
    return receive<StructStatFS>(bytes, form, HA_CONVERTER(Convert_fromBE_StructStatFS));
  }
  return receiveWidened<VL32_statfs, StructStatFS>(bytes, form, MapStatFSTo64,
                                                   HA_CONVERTER(Convert_fromBE_StructStatFS));
}

Bytes nameToClient(const HFSUniStr255& name, const ClientForm& form) {
  return send(name, form, HA_CONVERTER(Convert_toBE_HFSUniStr255));
}

HFSUniStr255 nameFromClient(std::span<const uint8_t> bytes, const ClientForm& form) {
  // The name is unpacked here and not through receive, because receive calls no converter for a
  // little-endian client, while a name goes through one in either order.
  HFSUniStr255 name = unpackageRecord<HFSUniStr255>(bytes);
  if (form.bigEndian) {
    Convert_fromBE_HFSUniStr255(&name);
  } else {
    Convert_fromLE_HFSUniStr255(&name);
  }
  return name;
}

Bytes nameBlockToClient(const HFSUniStr255Block& block, const ClientForm& form) {
  return send(block, form, HA_CONVERTER(Convert_toBE_HFSUniStr255Block));
}

Bytes fsSpecToClient(const FSSpec& spec, const ClientForm& form) {
  return send(spec, form, HA_CONVERTER(Convert_toBE_FSSpec));
}

Bytes catPositionToClient(const CatPositionRec& position, const ClientForm& form) {
  return send(position, form, HA_CONVERTER(Convert_toBE_CatPositionRec));
}

CatPositionRec catPositionFromClient(std::span<const uint8_t> bytes, const ClientForm& form) {
  return receive<CatPositionRec>(bytes, form, HA_CONVERTER(Convert_fromBE_CatPositionRec));
}

// The mount information arrives as a run of bytes with no fixed struct, so it bypasses send. It is
// copied first and converted in the copy, which leaves the caller's bytes unchanged.
Bytes volumeMountInfoToClient(std::span<const uint8_t> info, const ClientForm& form) {
  Bytes out(info.begin(), info.end());
  if (form.bigEndian) Convert_toBE_VolumeMountInfo(out);
  return out;
}

#undef HA_CONVERTER

}  // namespace ha
