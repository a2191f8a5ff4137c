/*
 * Declares handlers that share one signature: the session's file manager and the positional
 * arguments go in, and a reply of value and leaves comes out. Argument 0 is the path, reference,
 * data or dictionary to work on, and a second argument appears just where a target path or a
 * passive flag is needed.
 */
#pragma once
// Handlers of the alias and bookmark commands.
#include "frontend/command_args.h"

namespace ha::cmd {

CommandReply updateAliasFileAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply aliasObjectFromNSPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply resolveAliasObjectInDictionary(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply getNSPathFromAliasObject(VLCoreFileManager& fe, const CommandArgs& a);
// Argument 1 is the passive flag; the command above always passes false.
CommandReply getNSPathFromAliasObjectPassively(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply resolveAliasFileInDictionary(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply resolveAliasFileAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);
// Replies with an array of path and folder flag instead of the bare path.
CommandReply resolveAliasFileAtNSPathIsDirectory(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply passivelyResolveAliasFileAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply passivelyResolveAliasFileAtNSPathIsDirectory(VLCoreFileManager& fe, const CommandArgs& a);
// Replies with a code, not a path, since the reference it resolves is not sent back.
CommandReply passivelyResolveAliasFile(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply passivelyResolveAliasFileIsDirectory(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply fixAliasFile(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply fixAliasAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply bookmarkObjectFromNSPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply resolveBookmarkObjectInDictionary(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply getNSPathFromBookmarkObject(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply getNSPathFromBookmarkObjectPassively(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
