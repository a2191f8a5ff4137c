#pragma once
// Handlers of the extended-attribute commands: each reads its arguments (text or byte
// paths and names), performs one operation of filemanager/ops/extended_attributes.h at its
// edge and answers its result as it is.
#include "frontend/command_args.h"

namespace ha::cmd {

Value doExtendedAttributesExistAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);
Value doExtendedAttributesExistAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value getExtendedAttributesAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);
Value getExtendedAttributesAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value setExtendedAttributesAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);
Value setExtendedAttributesAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value removeExtendedAttributesAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);
Value removeExtendedAttributesAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value getExtendedAttributeNamedAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);
Value getExtendedAttributeNamedAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value setExtendedAttributeNamedAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);
Value setExtendedAttributeNamedAtPath(VLCoreFileManager& fe, const CommandArgs& a);
Value removeExtendedAttributeNamedAtNSPath(VLCoreFileManager& fe, const CommandArgs& a);
Value removeExtendedAttributeNamedAtPath(VLCoreFileManager& fe, const CommandArgs& a);

}  // namespace ha::cmd
