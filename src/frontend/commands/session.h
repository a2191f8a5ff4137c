#pragma once
// Handlers of the session, settings and threaded-command codes: each reads its arguments,
// calls one operation of the front end or its private file manager, and returns what the
// command table packs.
#include "frontend/command_args.h"

namespace ha::cmd {

Value statusForCommand(VLCoreFileManager& fe, const CommandArgs& a);
Value resultsForCommand(VLCoreFileManager& fe, const CommandArgs& a);
Value disposeCommand(VLCoreFileManager& fe, const CommandArgs& a);
Value waitForCommandCompletion(VLCoreFileManager& fe, const CommandArgs& a);
Value setAuditEnabled(VLCoreFileManager& fe, const CommandArgs& a);
Value auditEnabled(VLCoreFileManager& fe, const CommandArgs& a);
Value userGroupMapper(VLCoreFileManager& fe, const CommandArgs& a);
Value setLastError(VLCoreFileManager& fe, const CommandArgs& a);
Value lastError(VLCoreFileManager& fe, const CommandArgs& a);
Value isRunningWithRootPrivileges(VLCoreFileManager& fe, const CommandArgs& a);
Value defaultUserPath(VLCoreFileManager& fe, const CommandArgs& a);
Value setDefaultUserID(VLCoreFileManager& fe, const CommandArgs& a);
Value defaultUserID(VLCoreFileManager& fe, const CommandArgs& a);
Value setDefaultGroupID(VLCoreFileManager& fe, const CommandArgs& a);
Value defaultGroupID(VLCoreFileManager& fe, const CommandArgs& a);
Value osVersion(VLCoreFileManager& fe, const CommandArgs& a);
Value computerName(VLCoreFileManager& fe, const CommandArgs& a);
Value hostName(VLCoreFileManager& fe, const CommandArgs& a);
Value errorMessageForCode(VLCoreFileManager& fe, const CommandArgs& a);
Value setClientByteOrder(VLCoreFileManager& fe, const CommandArgs& a);
Value clientByteOrder(VLCoreFileManager& fe, const CommandArgs& a);
Value maximumCopyBufferSize(VLCoreFileManager& fe, const CommandArgs& a);
Value executeReadBlockCommand(VLCoreFileManager& fe, const CommandArgs& a);
Value refreshLocalUsersAndGroups(VLCoreFileManager& fe, const CommandArgs& a);
Value setAsyncCompletionDelays(VLCoreFileManager& fe, const CommandArgs& a);
Value IOCacheFlags(VLCoreFileManager& fe, const CommandArgs& a);
Value setIOCacheFlags(VLCoreFileManager& fe, const CommandArgs& a);
Value ignoreResourceForks(VLCoreFileManager& fe, const CommandArgs& a);
Value setIgnoreResourceForks(VLCoreFileManager& fe, const CommandArgs& a);
Value setAltAPIBehaviors(VLCoreFileManager& fe, const CommandArgs& a);
Value altAPIBehaviors(VLCoreFileManager& fe, const CommandArgs& a);
Value getProperty(VLCoreFileManager& fe, const CommandArgs& a);
Value setProperty(VLCoreFileManager& fe, const CommandArgs& a);
Value getAndClearDataCopiedCountForCommand(VLCoreFileManager& fe, const CommandArgs& a);
Value setUserGroupMapper(VLCoreFileManager& fe, const CommandArgs& a);
Value createIDMappingsWithUsers(VLCoreFileManager& fe, const CommandArgs& a);
Value setDefaultUserPath(VLCoreFileManager& fe, const CommandArgs& a);
Value setClientDataWidth(VLCoreFileManager& fe, const CommandArgs& a);
Value setClientINodeWidth(VLCoreFileManager& fe, const CommandArgs& a);
Value clientDataWidth(VLCoreFileManager& fe, const CommandArgs& a);
Value clientINodeWidth(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
