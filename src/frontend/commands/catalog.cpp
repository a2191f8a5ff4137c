/*
 * Reads and writes catalog records for a client whose record layout and IDs may differ from this
 * machine's. Single reads give a null value on failure, with any code left to the leaves, while
 * writes answer with the code itself. A folder is read in bulk by opening an iterator, passing its
 * token to repeated bulk reads and closing it; each bulk reply carries its own code, because
 * reaching the end is not a failure.
 */
#include "frontend/commands/catalog.h"
#include "frontend/commands/replies.h"

#include <algorithm>

#include "base/errors.h"
#include "filemanager/ops/catalog_bulk.h"
#include "filemanager/ops/catalog_read.h"
#include "filemanager/ops/catalog_write.h"
#include "filemanager/ops/edge.h"
#include "frontend/commands/record_arguments.h"
#include "frontend/core_file_manager.h"
#include "frontend/records/client_form.h"

namespace ha::cmd {
namespace {

AuditArg catalogBitmapArg(uint32_t bitmap) { return AuditArg::plain(std::to_string(bitmap)); }

// Shared by the three reads by reference, where extra selects the name, the file spec or neither.
// The mapping delegate is a null pointer, so the operation gets no mapper from here; the record is
// turned into the client's form later, in recordOf.
ops::Outcome<ops::CatalogInfoResult> readByReference(VLCoreFileManager& fe, std::string_view name, const CommandArgs& a,
                                                     ops::CatalogExtra extra) {
  const auto bitmap = uint32_t(a.intValue(0));
  return ops::perform(*fe.fileManager(), name, {catalogBitmapArg(bitmap)}, ops::getCatalogInfoFromFSRef, bitmap,
                      itemRefArgument(a, 1), static_cast<const VLIDMappingDelegateProtocol*>(nullptr), extra);
}

// Path counterpart of readByReference: the bitmap is argument 0 and the path argument 1, and
// withName asks for the name as well.
ops::Outcome<ops::CatalogInfoResult> readAtPath(VLCoreFileManager& fe, std::string_view name, const CommandArgs& a,
                                                bool withName) {
  const auto bitmap = uint32_t(a.intValue(0));
  const auto path = a.optionalString(1);
  return ops::perform(*fe.fileManager(), name, {catalogBitmapArg(bitmap), ops::auditResult(path)},
                      ops::getCatalogInfoAtPath, bitmap, path, withName);
}

// The record of a successful read (a zero record where the operation filled none), or nil.
Value recordOf(VLCoreFileManager& fe, const ops::CatalogInfoResult& r) {
  if (r.code != 0) return Value();
  return Value(catalogRecordToClient(fe, r.record.value_or(FSCatalogInfo{})));
}

}  // namespace

CommandReply getCatalogInfoFromFSRef(VLCoreFileManager& fe, const CommandArgs& a) {
  auto r = readByReference(fe, "getCatalogInfo:fromFSRef:result:", a, ops::CatalogExtra::None);
  return {recordOf(fe, r.value), r.leaves};
}

CommandReply getCatalogInfoAndNameFromFSRef(VLCoreFileManager& fe, const CommandArgs& a) {
  auto [r, leaves] = readByReference(fe, "getCatalogInfo:fromFSRef:result:resultName:", a, ops::CatalogExtra::Name);
  Value record = recordOf(fe, r);
  // A null record stands for a failed read, as recordOf gives null for a nonzero code; the name is
  // then not looked at.
  if (record.isNull()) return {Value(), leaves};
  return {entriesUpToFirstMissing(
              {{"c", std::move(record)}, {"n", r.name ? Value(nameToClient(*r.name, fe.clientForm())) : Value()}}),
          leaves};
}

CommandReply getCatalogInfoAndFSSpecFromFSRef(VLCoreFileManager& fe, const CommandArgs& a) {
  auto [r, leaves] = readByReference(fe, "getCatalogInfo:fromFSRef:result:resultSpec:", a, ops::CatalogExtra::Spec);
  Value record = recordOf(fe, r);
  if (record.isNull()) return {Value(), leaves};
  // A spec that was not filled is sent as a zeroed one, whereas a missing name in the command
  // above is passed on as null.
  return {entriesUpToFirstMissing(
              {{"c", std::move(record)}, {"s", Value(fsSpecToClient(r.spec.value_or(FSSpec{}), fe.clientForm()))}}),
          leaves};
}

CommandReply getCatalogInfoAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  auto r = readAtPath(fe, "getCatalogInfo:atPath:result:", a, false);
  return {recordOf(fe, r.value), r.leaves};
}

CommandReply getCatalogInfoAndNameAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  auto [r, leaves] = readAtPath(fe, "getCatalogInfo:atPath:result:resultName:", a, true);
  Value record = recordOf(fe, r);
  if (record.isNull()) return {Value(), leaves};
  // Here the name is already text and goes out as it is; the read by reference yields a Unicode
  // name record that nameToClient must convert first.
  return {entriesUpToFirstMissing({{"c", std::move(record)}, {"n", r.nameText ? Value(*r.nameText) : Value()}}),
          leaves};
}

CommandReply setCatalogInfoToFSRef(VLCoreFileManager& fe, const CommandArgs& a) {
  // Writes put the record at 0, the bitmap at 1 and the target at 2, unlike reads, where the
  // bitmap comes first.
  const auto bitmap = uint32_t(a.intValue(1));
  return int32Reply(ops::perform(*fe.fileManager(), "setCatalog:info:toFSRef:", {catalogBitmapArg(bitmap)},
                                 ops::setCatalog, catalogRecordArgument(fe, a, 0), bitmap, itemRefArgument(a, 2)));
}

CommandReply setCatalogInfoAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto bitmap = uint32_t(a.intValue(1));
  const auto path = a.optionalString(2);
  return int32Reply(ops::perform(*fe.fileManager(),
                                 "setCatalog:info:atPath:", {catalogBitmapArg(bitmap), ops::auditResult(path)},
                                 ops::setCatalogAtPath, catalogRecordArgument(fe, a, 0), bitmap, path));
}

CommandReply openIteratorForFolder(VLCoreFileManager& fe, const CommandArgs& a) {
  auto [r, leaves] = ops::perform(*fe.fileManager(), "openIteratorForFolder:result:", {}, ops::openIteratorForFolder,
                                  itemRefArgument(a, 0));
  // A token is made just for code 0, so a client never receives one for an iterator that failed to
  // open.
  return {r.code == 0 ? iteratorToken(r.iterator) : Value(), leaves};
}

CommandReply closeIterator(VLCoreFileManager& fe, const CommandArgs& a) {
  return int32Reply(
      ops::perform(*fe.fileManager(), "closeIterator:", {}, ops::closeIterator, iteratorTokenArgument(a, 0)));
}

CommandReply getBulkCatalogInfo(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto bitmap = uint32_t(a.intValue(0));
  auto [r, leaves] =
      ops::perform(*fe.fileManager(),
                   "getBulkCatalogInfo:usingInterator:catInfoArray:fsRefArray:uniNameArray:objectCount:"
                   "containerChanged:",
                   {catalogBitmapArg(bitmap)}, ops::getBulkCatalogInfo, bitmap, iteratorTokenArgument(a, 1),
                   static_cast<const VLIDMappingDelegateProtocol*>(nullptr), ops::BulkWants{true, true, true});
  // The no-more-items code marks the end of the folder and may come with a last, partly filled
  // batch, so it passes on to the packing below. Other nonzero codes end in a null value.
  if (r.code != 0 && r.code != kNoMoreItemsErr) return {Value(), leaves};
  // The blocks have a fixed number of slots, 16, so a count of 20 is cut to 16 and a count of 5
  // stays 5. Without the limit the loop would write past the arrays.
  const uint32_t count = std::min<uint32_t>(r.count, kBulkBlockSlots);
  // The blocks start zeroed because unused slots travel too: the references, for one, are sent at
  // their full size.
  FSCatalogInfoBlock records{};
  FSRefBlock refs{};
  HFSUniStr255Block names{};
  for (uint32_t i = 0; i < count; ++i) {
    // The three lists are checked separately against their own lengths; one that is shorter than
    // count leaves its slots zero instead of being read past its end.
    if (i < r.records.size()) records.slots[i] = r.records[i];
    // The bulk read was given a null mapping delegate, so the session maps the IDs here. This must
    // come before the block is converted to the client's form below.
    ops::mapRecordIDs(&records.slots[i], &fe);
    if (i < r.refs.size()) std::copy(r.refs[i].bytes.begin(), r.refs[i].bytes.end(), refs.slots[i].hidden);
    if (i < r.names.size()) names.slots[i] = r.names[i];
  }
  const ClientForm form = fe.clientForm();
  Value::Dictionary d;
  d["c"] = Value(catalogInfoBlockToClient(records, form));
  // References go out as raw bytes, while records and names are converted to the client's form.
  d["f"] = Value::data(&refs, sizeof refs);
  d["n"] = Value(nameBlockToClient(names, form));
  // Tells the client how many leading slots of the blocks hold items.
  d["#"] = Value(uint64_t(count));
  d["d"] = Value(int32_t(r.containerChanged ? 1 : 0));
  d["r"] = Value(int32_t(r.code));
  return {Value(std::move(d)), leaves};
}

}  // namespace ha::cmd
