/*
 * Declares handlers that share one signature, so a table can hold them side by side and call them
 * alike. State lives in the front end and its file manager, not in the handlers, which makes a
 * setter's effect visible to a later getter on the same front end. Arguments are taken by
 * position, and handlers that need none still accept the list.
 */
#pragma once
// Handlers of the session, settings and threaded-command codes: each reads its arguments,
// calls one operation of the front end or its private file manager, and returns what the
// command table packs.
#include "frontend/command_args.h"

namespace ha::cmd {

// Argument 0 is the command number, as it is for the results, dispose and wait handlers that
// follow.
CommandReply statusForCommand(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply resultsForCommand(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply disposeCommand(VLCoreFileManager& fe, const CommandArgs& a);
// Argument 1 is the time to wait, as a floating-point number.
CommandReply waitForCommandCompletion(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply setAuditEnabled(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply auditEnabled(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply userGroupMapper(VLCoreFileManager& fe, const CommandArgs& a);
// The code takes effect through the reply, so the caller has to honour the reply's second field.
CommandReply setLastError(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply lastError(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply isRunningWithRootPrivileges(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply defaultUserPath(VLCoreFileManager& fe, const CommandArgs& a);
// User and group IDs cross this interface as signed 32-bit numbers, though the front end takes
// them as unsigned.
CommandReply setDefaultUserID(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply defaultUserID(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply setDefaultGroupID(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply defaultGroupID(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply osVersion(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply computerName(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply hostName(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply errorMessageForCode(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply setClientByteOrder(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply clientByteOrder(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply maximumCopyBufferSize(VLCoreFileManager& fe, const CommandArgs& a);
// Argument 0 is the size; one above the command buffer size is refused before any read.
CommandReply executeReadBlockCommand(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply refreshLocalUsersAndGroups(VLCoreFileManager& fe, const CommandArgs& a);
// Argument 0 is the short delay and argument 1 the long one.
CommandReply setAsyncCompletionDelays(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply IOCacheFlags(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply setIOCacheFlags(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply ignoreResourceForks(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply setIgnoreResourceForks(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply setAltAPIBehaviors(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply altAPIBehaviors(VLCoreFileManager& fe, const CommandArgs& a);
// The key comes first and the command number second, unlike the other threaded-command handlers.
// Reserved keys are refused, and the readable and writable sets differ.
CommandReply getProperty(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply setProperty(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply getAndClearDataCopiedCountForCommand(VLCoreFileManager& fe, const CommandArgs& a);
// A missing argument removes the current mapper.
CommandReply setUserGroupMapper(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply createIDMappingsWithUsers(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply setDefaultUserPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply setClientDataWidth(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply setClientINodeWidth(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply clientDataWidth(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply clientINodeWidth(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
