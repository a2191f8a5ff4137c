#pragma once
// Handlers of the alias and bookmark commands.
#include "frontend/command_args.h"

namespace ha::cmd {

Value updateAliasFileAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);
Value aliasObjectFromNSPath(VLCoreFileManager& fe, const CommandArgs& a);
Value resolveAliasObjectInDictionary(VLCoreFileManager& fe, const CommandArgs& a);
Value getNSPathFromAliasObject(VLCoreFileManager& fe, const CommandArgs& a);
Value getNSPathFromAliasObjectPassively(VLCoreFileManager& fe, const CommandArgs& a);
Value resolveAliasFileInDictionary(VLCoreFileManager& fe, const CommandArgs& a);
Value resolveAliasFileAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);
Value resolveAliasFileAtNSPathIsDirectory(VLCoreFileManager& fe, const CommandArgs& a);
Value passivelyResolveAliasFileAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);
Value passivelyResolveAliasFileAtNSPathIsDirectory(VLCoreFileManager& fe, const CommandArgs& a);
Value passivelyResolveAliasFile(VLCoreFileManager& fe, const CommandArgs& a);
Value passivelyResolveAliasFileIsDirectory(VLCoreFileManager& fe, const CommandArgs& a);
Value fixAliasFile(VLCoreFileManager& fe, const CommandArgs& a);
Value fixAliasAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value bookmarkObjectFromNSPath(VLCoreFileManager& fe, const CommandArgs& a);
Value resolveBookmarkObjectInDictionary(VLCoreFileManager& fe, const CommandArgs& a);
Value getNSPathFromBookmarkObject(VLCoreFileManager& fe, const CommandArgs& a);
Value getNSPathFromBookmarkObjectPassively(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
