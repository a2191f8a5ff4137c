#pragma once
// Handlers of the catalog commands (filemanager/ops/catalog_read.h, catalog_write.h,
// catalog_bulk.h): records by reference and by path in the client's form, records the
// client writes, and folder iterators with their bulk reads of 16 slots.
#include "frontend/command_args.h"

namespace ha::cmd {

CommandReply getCatalogInfoFromFSRef(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply getCatalogInfoAndNameFromFSRef(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply getCatalogInfoAndFSSpecFromFSRef(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply getCatalogInfoAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply getCatalogInfoAndNameAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply setCatalogInfoToFSRef(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply setCatalogInfoAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply openIteratorForFolder(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply closeIterator(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply getBulkCatalogInfo(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
