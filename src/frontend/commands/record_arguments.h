#pragma once
// What the record-carrying commands share: references, names, catalog records and folder
// iterator tokens read out of the client's blocks, and the client's forms of what goes
// back. Blocks shorter than their record are zero-filled, never read past their end. Owner
// and group inside a record are mapped here, once, between this machine's IDs and the
// client's; the operations are called without a mapping delegate.
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "base/value.h"
#include "filemanager/macfs/item.h"
#include "filemanager/macfs/native_records.h"
#include "frontend/command_args.h"

class VLCoreFileManager;

namespace ha::cmd {

macfs::ItemRef itemRefArgument(const CommandArgs& a, size_t i);
// A 512-byte name in the client's byte order, as this side reads it (length at most 255).
HFSUniStr255 clientNameArgument(const VLCoreFileManager& fe, const CommandArgs& a, size_t i);
// A catalog record in the client's form, widened and in this machine's IDs.
FSCatalogInfo catalogRecordArgument(const VLCoreFileManager& fe, const CommandArgs& a, size_t i);
// The session's folder iterator an 8-byte token names (0, which names none, when short).
uint64_t iteratorTokenArgument(const CommandArgs& a, size_t i);
Value iteratorToken(uint64_t token);

// The record in the client's IDs, byte order and width.
Bytes catalogRecordToClient(const VLCoreFileManager& fe, FSCatalogInfo record);
// The 80 bytes of a reference (all zero for none).
Value referenceData(const std::optional<macfs::ItemRef>& ref);

// A dictionary of the entries in order, up to the first null value: a missing value drops
// every entry after it too.
Value entriesUpToFirstMissing(std::initializer_list<std::pair<std::string_view, Value>> entries);

}  // namespace ha::cmd
