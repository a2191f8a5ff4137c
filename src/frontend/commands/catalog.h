#pragma once
// Handlers of the catalog commands (filemanager/ops/catalog_read.h, catalog_write.h,
// catalog_bulk.h): records by reference and by path in the client's form, records the
// client writes, and folder iterators with their bulk reads of 16 slots.
#include "frontend/command_args.h"

namespace ha::cmd {

Value getCatalogInfoFromFSRef(VLCoreFileManager& fe, const CommandArgs& a);
Value getCatalogInfoAndNameFromFSRef(VLCoreFileManager& fe, const CommandArgs& a);
Value getCatalogInfoAndFSSpecFromFSRef(VLCoreFileManager& fe, const CommandArgs& a);
Value getCatalogInfoAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value getCatalogInfoAndNameAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value setCatalogInfoToFSRef(VLCoreFileManager& fe, const CommandArgs& a);
Value setCatalogInfoAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value openIteratorForFolder(VLCoreFileManager& fe, const CommandArgs& a);
Value closeIterator(VLCoreFileManager& fe, const CommandArgs& a);
Value getBulkCatalogInfo(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
