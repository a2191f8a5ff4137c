#include "frontend/commands/collected_info.h"

#include "filemanager/ops/collected_info.h"
#include "filemanager/ops/edge.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {
namespace {

Value collectedItem(VLCoreFileManager& fe, const std::string& path, uint32_t flags) {
  const VLIDMappingDelegateProtocol* delegate = &fe;
  auto info = ops::perform(*fe.fileManager(), "collectFileInfoAtPath:auxData:mappingDelegate:",
                           {AuditArg::text(path), AuditArg::plain(std::to_string(flags))}, ops::collectFileInfoAtPath,
                           path, flags, delegate);
  return info ? std::move(*info) : Value();
}

// A number argument's intValue; 0 when absent.
uint32_t flagWord(const CommandArgs& a, size_t i) { return a.object(i) ? uint32_t(a.object(i)->intValue()) : 0; }

}  // namespace

Value collectFileInfoAtPath(VLCoreFileManager& fe, const CommandArgs& a) { return collectedItem(fe, a.string(0), 0); }

Value collectFileInfoAtPathAuxData(VLCoreFileManager& fe, const CommandArgs& a) {
  return collectedItem(fe, a.string(0), flagWord(a, 1));
}

}  // namespace ha::cmd
