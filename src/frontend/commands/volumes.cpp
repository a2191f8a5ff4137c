/*
 * Answers the session's commands on mounted volumes: lookups by reference number or by path,
 * mounting, unmounting and change notices. A handler copies its arguments out of the request, runs
 * one operation through ops::perform under an audited name, and turns the outcome into a reply
 * value. What perform leaves goes out beside that value, also when the value is nil. The handlers
 * keep no state of their own: the file manager and the client's record form come from the session
 * object.
 */
#include "frontend/commands/volumes.h"
#include "frontend/commands/replies.h"

#include "base/general_utilities.h"
#include "filemanager/ops/edge.h"
#include "filemanager/ops/local_volumes.h"
#include "filemanager/ops/server_mounts.h"
#include "filemanager/ops/volume_records.h"
#include "filemanager/ops/volumes.h"
#include "frontend/commands/record_arguments.h"
#include "frontend/core_file_manager.h"
#include "frontend/records/client_form.h"

namespace ha::cmd {
namespace {

// The number is written down as decimal text, so volume -100 is audited as "-100"; the operation
// itself still gets the number.
AuditArg volumeArg(int16_t volume) { return AuditArg::plain(std::to_string(volume)); }

// The parameters are converted only after a zero code; with any other code the reply's value is
// nil and the code is not part of it.
Value parmsRecord(VLCoreFileManager& fe, const ops::VolumeParmsResult& r) {
  if (r.code != 0) return Value();
  return Value(volParmsToClient(r.parms, fe.clientForm()));
}

// "0" the record, "1" the device path; nil for what is missing.
Value parmsAndDevicePath(VLCoreFileManager& fe, const ops::VolumeParmsResult& r) {
  // The two entries fail separately: a volume with a record but no device path gives the record
  // and nil. A failed lookup gives an array of two nils, not a nil value, so the client can index
  // it either way.
  Value record = parmsRecord(fe, r);
  const auto device = r.code == 0 ? r.devicePath() : std::nullopt;
  return Value::array({std::move(record), device ? Value(*device) : Value()});
}

// Nil covers two cases, a failed lookup and a zero code without a URL; the value alone does not
// tell them apart.
Value urlOf(const ops::VolumeURLResult& r) { return r.code == 0 && r.url ? Value::url(*r.url) : Value(); }

}  // namespace

// "0" the code, "1" the volume reference number (0 unless found).
CommandReply getVolumeContainingFSRef(VLCoreFileManager& fe, const CommandArgs& a) {
  // The audit list is empty here: the item's reference is passed to the operation but not written
  // down.
  auto [r, leaves] = ops::perform(*fe.fileManager(), "getVolumeContainingFSRef:result:", {},
                                  ops::getVolumeContainingFSRef, itemRefArgument(a, 0));
  // The code is part of the value, so a failure still answers an array of two, unlike the record
  // lookups below, which answer nil.
  return {Value::array({Value(int32_t(r.code)), Value(r.volume)}), leaves};
}

// The value is nil on success and failure alike, so the outcome can be read only from what perform
// leaves. The server flag reaches the operation but is not in the audit arguments.
CommandReply unmountVolumeAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto path = a.optionalString(0);
  const bool isServer = a.boolValue(1);
  return {Value(), ops::perform(*fe.fileManager(), "unmountVolumeAtPath:isServer:", {ops::auditResult(path)},
                                ops::unmountVolumeAtPath, path, isServer)
                       .leaves};
}

// A missing path is not refused here: it goes on as an empty optional to both the audit argument
// and the operation. Without a name from the operation the value is nil.
CommandReply fileSystemFormatStringForNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto path = a.optionalString(0);
  auto [name, leaves] = ops::perform(*fe.fileManager(), "fileSystemFormatStringForNSPath:", {ops::auditResult(path)},
                                     ops::fileSystemFormatStringForNSPath, path);
  return {name ? Value(*name) : Value(), leaves};
}

CommandReply mountedLocalVolumePaths(VLCoreFileManager& fe, const CommandArgs&) {
  auto [r, leaves] = ops::perform(*fe.fileManager(), "mountedLocalVolumePaths", {}, ops::mountedLocalVolumePaths);
  // No list at all answers nil, while an empty list answers an empty array, so the client can tell
  // the two apart.
  if (!r.paths) return {Value(), leaves};
  Value::Array paths;
  for (const auto& p : *r.paths) paths.push_back(Value(p));
  return {Value::array(std::move(paths)), leaves};
}

CommandReply noteFileSystemChanged(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto path = a.optionalString(0);
  return {Value(), ops::perform(*fe.fileManager(), "noteFileSystemChanged:", {ops::auditResult(path)},
                                ops::noteFileSystemChanged, path)
                       .leaves};
}

// replyOf passes the operation's result through urlOf, which decides between a URL and nil.
CommandReply getURLForVolume(VLCoreFileManager& fe, const CommandArgs& a) {
  const int16_t volume = a.shortValue(0);
  return replyOf(
      ops::perform(*fe.fileManager(), "getURLForVolume:result:", {volumeArg(volume)}, ops::getURLForVolume, volume),
      urlOf);
}

// "v" the information record, "n" the 512-byte name, "r" the root folder's reference.
CommandReply getInfoForVolume(VLCoreFileManager& fe, const CommandArgs& a) {
  const int16_t volume = a.shortValue(0);
  auto [r, leaves] = ops::perform(*fe.fileManager(), "getInfoForVolume:infoBlock:name:rootFolder:", {volumeArg(volume)},
                                  ops::getInfoForVolume, volume);
  if (r.code != 0) return {Value(), leaves};
  // The form is read once for both the record and the name. If the client's settings change in
  // between, the reply still does not mix two layouts.
  const ClientForm form = fe.clientForm();
  // Zeroed before the name is filled in, so a volume without a name sends a blank name record
  // under "n" rather than uninitialised memory.
  HFSUniStr255 name{};
  if (r.name) GU_GetHFSUniStrFromString(*r.name, &name);
  // The root reference goes out as its raw bytes, with no client form applied. Being last, a
  // missing one drops nothing but itself.
  Value root = r.rootFolder ? Value(Bytes(r.rootFolder->bytes.begin(), r.rootFolder->bytes.end())) : Value();
  return {entriesUpToFirstMissing({{"v", Value(volumeInfoToClient(r.info, form))},
                                   {"n", Value(nameToClient(name, form))},
                                   {"r", std::move(root)}}),
          leaves};
}

CommandReply getParmsForVolume(VLCoreFileManager& fe, const CommandArgs& a) {
  const int16_t volume = a.shortValue(0);
  return replyOf(
      ops::perform(*fe.fileManager(), "getParms:forVolume:", {volumeArg(volume)}, ops::getParmsForVolume, volume),
      [&](const ops::VolumeParmsResult& r) { return parmsRecord(fe, r); });
}

CommandReply getMountInfoSizeForVolume(VLCoreFileManager& fe, const CommandArgs& a) {
  const int16_t volume = a.shortValue(0);
  return valueReply(ops::perform(*fe.fileManager(), "getMountInfoSizeForVolume:", {volumeArg(volume)},
                                 ops::getMountInfoSizeForVolume, volume));
}

// The record has the size the first call names: with none here, always nil.
CommandReply getMountInfoForVolume(VLCoreFileManager& fe, const CommandArgs& a) {
  // This runs the size query under that query's own name, so the audit shows
  // getMountInfoSizeForVolume: for this command too.
  const int16_t volume = a.shortValue(0);
  // Its size is 0: no record to fetch.
  return {Value(), ops::perform(*fe.fileManager(), "getMountInfoSizeForVolume:", {volumeArg(volume)},
                                ops::getMountInfoSizeForVolume, volume)
                       .leaves};
}

// "0" the code, "1" the new volume's reference number (0 unless mounted). The URL is written
// down without its user information, the password never.
CommandReply mountVolumeWithURL(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto url = a.optionalString(0);
  const auto user = a.optionalString(1);
  const auto password = a.optionalString(2);
  // Only the audit arguments are redacted; the operation gets the URL, user name and password as
  // the client sent them. A missing URL or user is written as "(null)", but the third argument is
  // marked secret whether or not a password came, so the audit does not show which.
  auto [r, leaves] = ops::perform(
      *fe.fileManager(), "mountVolumeWithURL:userName:password:result:",
      {url ? AuditArg::text(ops::redactedURL(*url)) : AuditArg::plain("(null)"),
       user ? AuditArg::text(*user) : AuditArg::plain("(null)"), AuditArg::secret()},
      [](VLFileManager& fm, macfs::Store& store, const std::optional<std::string>& u,
         const std::optional<std::string>& n,
         const std::optional<std::string>& p) { return ops::mountVolumeWithURL(fm, store, u, n, p); },
      url, user, password);
  return {Value::array({Value(r.code), Value(r.volume)}), leaves};
}

// Same operation as getParmsForVolume; the audited name and the packing of the result are what
// differ.
CommandReply getParmsAndDevicePathForVolume(VLCoreFileManager& fe, const CommandArgs& a) {
  const int16_t volume = a.shortValue(0);
  return replyOf(ops::perform(*fe.fileManager(), "getParms:andDevicePath:forVolume:", {volumeArg(volume)},
                              ops::getParmsForVolume, volume),
                 [&](const ops::VolumeParmsResult& r) { return parmsAndDevicePath(fe, r); });
}

CommandReply getParmsForVolumeAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto path = a.optionalString(0);
  return replyOf(ops::perform(*fe.fileManager(), "getParms:forVolumeAtPath:", {ops::auditResult(path)},
                              ops::getParmsForVolumeAtPath, path),
                 [&](const ops::VolumeParmsResult& r) { return parmsRecord(fe, r); });
}

// "vol" the information record, "n" the volume's name, "fp" its mount point; a volume
// without a name gives "vol" alone.
CommandReply getInfoForVolumeAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto path = a.optionalString(0);
  // A missing name stays nil here, where the lookup by number sends a blank one. That ends the
  // entries early, so "fp" is left out even when the mount point is known. Name and mount point
  // are plain strings; only the information record takes the client's form.
  auto [r, leaves] =
      ops::perform(*fe.fileManager(), "getInfoForVolumeAtPath:infoBlock:name:rootFolder:", {ops::auditResult(path)},
                   ops::getInfoForVolumeAtPath, path);
  if (r.code != 0) return {Value(), leaves};
  return {entriesUpToFirstMissing({{"vol", Value(volumeInfoToClient(r.info, fe.clientForm()))},
                                   {"n", r.name ? Value(*r.name) : Value()},
                                   {"fp", r.rootPath ? Value(*r.rootPath) : Value()}}),
          leaves};
}

CommandReply getURLForServerVolumeAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto path = a.optionalString(0);
  // The audited name is the operation's, getURLForServerVolumePath:result:, and not the handler's.
  return replyOf(ops::perform(*fe.fileManager(), "getURLForServerVolumePath:result:", {ops::auditResult(path)},
                              ops::getURLForServerVolumePath, path),
                 urlOf);
}

// Uses the operation of getParmsForVolumeAtPath, but answers the pair, so a failure gives two nils
// instead of one nil value.
CommandReply getParmsAndDevicePathForVolumeAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto path = a.optionalString(0);
  return replyOf(ops::perform(*fe.fileManager(), "getParms:andDevicePath:forVolumeAtPath:", {ops::auditResult(path)},
                              ops::getParmsForVolumeAtPath, path),
                 [&](const ops::VolumeParmsResult& r) { return parmsAndDevicePath(fe, r); });
}

}  // namespace ha::cmd
