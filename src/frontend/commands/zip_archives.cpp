/*
 * Runs the commands that move an item into a ZIP archive or extract a file from one, in direct and
 * background forms. Given the paths it needs, a handler first takes hold of the entries through an
 * ops::hold call and then passes them to the operation; a null hold ends the command with
 * kParamErr before the operation starts. The direct forms go through ops::perform, while the
 * background forms answer with what the asynchronous operation returns.
 */
#include "frontend/commands/zip_archives.h"
#include "frontend/commands/replies.h"

#include <memory>
#include <optional>
#include <utility>

#include "base/errors.h"
#include "filemanager/ops/edge.h"
#include "filemanager/ops/zip_archives.h"
#include "frontend/core_file_manager.h"
#include "frontend/zip_metadata_forms.h"

namespace ha::cmd {
namespace {

// Both direct moves are audited under this name, also the one whose request has no flag for the
// attributes.
const char* const kMoveOperation = "movePath:toZIPArchiveAtPath:preserveComments:preserveACLs:preserveEAs:";

// 1060 keeps the attributes; 10603 reads the flag "4".
CommandReply moveToArchive(VLCoreFileManager& fe, const CommandArgs& a, bool attributes) {
  auto& fm = *fe.fileManager();
  // With either path missing, kParamErr goes out both as the value and as the reply's code, and no
  // entries are held.
  if (!a.has(0) || !a.has(1)) {
    return {Value(int32_t(kParamErr)), kParamErr};
  }
  const ops::ZipPreserve preserve{a.boolValue(2), a.boolValue(3), attributes};
  const auto held = ops::holdZipMoveEntries(fm.store(), a.string(0), a.string(1));
  if (!held) return CommandReply::failed(kParamErr);
  return valueReply(ops::perform(fm, kMoveOperation, {AuditArg::text(a.string(0)), AuditArg::text(a.string(1))},
                                 ops::movePathToZIPArchive, zipMetadataForms(), *held, preserve));
}

// The background forms hold their items the same way when the command is taken; without the
// paths nothing is held and the task ends with -50.
std::optional<std::shared_ptr<ops::ZipMoveEntries>> heldForMove(VLCoreFileManager& fe, const ops::ZipMoveArguments& m) {
  // nullptr makes an optional that contains a null pointer, not an empty optional. Callers test
  // the optional: a contained null still starts the task, while nullopt refuses the command.
  if (!m.item || !m.archive) return nullptr;
  auto held = ops::holdZipMoveEntries(fe.fileManager()->store(), *m.item, *m.archive);
  if (!held) return std::nullopt;
  return held;
}

// A flag that the request lacks stays unset instead of false, so the operation can tell the two
// apart. The attributes are left unset here; the PreserveEAs form fills them in.
ops::ZipMoveArguments moveArguments(const CommandArgs& a) {
  ops::ZipMoveArguments m{a.optionalString(0), a.optionalString(1), std::nullopt, std::nullopt, std::nullopt};
  if (a.has(2)) m.comments = a.boolValue(2);
  if (a.has(3)) m.acls = a.boolValue(3);
  return m;
}

}  // namespace

CommandReply movePathToZIPArchive(VLCoreFileManager& fe, const CommandArgs& a) { return moveToArchive(fe, a, true); }

CommandReply movePathToZIPArchivePreserveEAs(VLCoreFileManager& fe, const CommandArgs& a) {
  return moveToArchive(fe, a, a.boolValue(4));
}

CommandReply asyncMovePathToZIPArchive(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto m = moveArguments(a);
  auto held = heldForMove(fe, m);
  if (!held) return CommandReply::failed(kParamErr);
  return Value(ops::asyncMovePathToZIPArchive(*fe.fileManager(), zipMetadataForms(), m, std::move(*held)));
}

CommandReply asyncMovePathToZIPArchivePreserveEAs(VLCoreFileManager& fe, const CommandArgs& a) {
  auto m = moveArguments(a);
  // Set before the task is started, since the operation takes m as it then stands. Without "4" the
  // arguments equal those of the plain form.
  if (a.has(4)) m.attributes = a.boolValue(4);
  auto held = heldForMove(fe, m);
  if (!held) return CommandReply::failed(kParamErr);
  return Value(ops::asyncMovePathToZIPArchive(*fe.fileManager(), zipMetadataForms(), m, std::move(*held)));
}

CommandReply extractFileFromZIPArchive(VLCoreFileManager& fe, const CommandArgs& a) {
  auto& fm = *fe.fileManager();
  // Only the archive's path is required; the file's name and the target folder may be missing and
  // go on as empty optionals.
  if (!a.has(1)) {
    return {Value(int32_t(kParamErr)), kParamErr};
  }
  const auto held = ops::holdZipExtractionEntries(fm.store(), a.string(1), a.optionalString(2));
  if (!held) return CommandReply::failed(kParamErr);
  return valueReply(ops::perform(fm, "extractFile:fromZIPArchiveAtPath:toPath:applyMetadata:",
                                 {AuditArg::text(a.optionalString(0).value_or("(null)")), AuditArg::text(a.string(1))},
                                 ops::extractFileFromZIPArchive, zipMetadataForms(), a.optionalString(0), a.string(1),
                                 a.optionalString(2), a.boolValue(3), *held));
}

CommandReply asyncExtractFileFromZIPArchive(VLCoreFileManager& fe, const CommandArgs& a) {
  ops::ZipExtractArguments e{a.optionalString(0), a.optionalString(1), a.optionalString(2), std::nullopt};
  if (a.has(3)) e.applyMetadata = a.boolValue(3);
  // Stays null when the request names no archive, and the task is started even so. With an
  // archive, a null hold refuses the command.
  std::shared_ptr<ops::ZipExtractionEntries> held;
  if (e.archive) {
    held = ops::holdZipExtractionEntries(fe.fileManager()->store(), *e.archive, e.folder);
    if (!held) return CommandReply::failed(kParamErr);
  }
  return Value(ops::asyncExtractFileFromZIPArchive(*fe.fileManager(), zipMetadataForms(), e, std::move(held)));
}

}  // namespace ha::cmd
