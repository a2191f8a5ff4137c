#pragma once
// Handlers of the extended-attribute commands: each reads its arguments (text or byte
// paths and names), performs one operation of filemanager/ops/extended_attributes.h at its
// edge and answers its result as it is.
#include "frontend/command_args.h"

namespace ha::cmd {

CommandReply doExtendedAttributesExistAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply doExtendedAttributesExistAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply getExtendedAttributesAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply getExtendedAttributesAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply setExtendedAttributesAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply setExtendedAttributesAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply removeExtendedAttributesAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply removeExtendedAttributesAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply getExtendedAttributeNamedAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply getExtendedAttributeNamedAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply setExtendedAttributeNamedAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply setExtendedAttributeNamedAtPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply removeExtendedAttributeNamedAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);
CommandReply removeExtendedAttributeNamedAtPath(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
