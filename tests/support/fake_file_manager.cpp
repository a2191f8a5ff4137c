/*
 * Answers a file manager's questions from a script that the test edits, and keeps a list of the
 * calls made. A typical call is recorded first, then looks up a volume by path or number and fills
 * its answer from a copy of it; questions about items go to a real folder that stands in for the
 * root. The mutex guards the script, the call list and the behaviour bits. Recording takes that
 * mutex and may run a callback of the test, so methods here call it before they lock.
 */
#include "support/fake_file_manager.h"

namespace ha::test {

// The edit runs with the mutex held, so it must work on the Script it is given and not call this
// object's locking methods.
void FakeFileManager::script(const std::function<void(Script&)>& edit) {
  std::lock_guard l(mutex_);
  edit(script_);
}

std::vector<std::string> FakeFileManager::calls() const {
  std::lock_guard l(mutex_);
  return calls_;
}

// Entries read "call argument", so a bare name also counts longer names: "iconForFile" matches
// iconForFileType entries too, while "iconForFile " with the space does not.
size_t FakeFileManager::countCalls(std::string_view prefix) const {
  std::lock_guard l(mutex_);
  return size_t(std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) { return c.starts_with(prefix); }));
}

// The new manager is given the script as it stands now, but neither the recorded calls nor the
// behaviour bits. The request itself is not recorded.
std::shared_ptr<pane::VolumeFileManager> FakeFileManager::newUnconnectedManager() const {
  std::lock_guard l(mutex_);
  return std::make_shared<FakeFileManager>(script_);
}

uint64_t FakeFileManager::altAPIBehaviors() const {
  std::lock_guard l(mutex_);
  return altAPI_;
}

void FakeFileManager::setAltAPIBehaviors(uint64_t bits) {
  std::lock_guard l(mutex_);
  altAPI_ = bits;
}

bool FakeFileManager::connect() {
  record("connect", "");
  // Read after record(), so a duringCall callback can still change the outcome of this very
  // connect. A refusal leaves the connection state as it was.
  const bool ok = read([](const Script& s) { return s.connectSucceeds; });
  if (ok) setConnectionState(true, false);
  return isConnected();
}

void FakeFileManager::disconnect() {
  record("disconnect", "");
  setConnectionState(false, false);
}

// Every task gets the same number; kind and path show up only in the record, as in
// "beginCompoundTask 3 /Volumes/A".
uint64_t FakeFileManager::beginCompoundTask(int32_t kind, const std::string& path) {
  record("beginCompoundTask", std::to_string(kind) + " " + path);
  return 7;
}

pane::VolumeParmsAnswer FakeFileManager::getParmsForVolumeAtPath(const std::string& path) {
  record("getParmsForVolumeAtPath", path);
  auto v = volumeFor(path, "getParmsForVolumeAtPath");
  // The same answer serves a path on no scripted volume and a failure scripted for this call.
  if (!v) return {-35, {}, std::nullopt};
  pane::VolumeParmsAnswer a;
  a.code = 0;
  a.parms.vMVersion = 5;
  a.parms.vMServerAdr = v->serverAddress;
  a.parms.vMVolumeGrade = v->grade;
  a.parms.vMExtendedAttributes = v->extendedAttributes;
  a.parms.vMMaxNameLength = v->maxNameLength;
  return a;
}

pane::VolumeInfoAnswer FakeFileManager::getInfoForVolumeAtPath(const std::string& path) {
  record("getInfoForVolumeAtPath", path);
  auto v = volumeFor(path, "getInfoForVolumeAtPath");
  if (!v) return {-35, {}, std::nullopt, std::nullopt};
  pane::VolumeInfoAnswer a;
  a.code = 0;
  a.info.createDate = v->created;
  a.info.totalBytes = v->totalBytes;
  a.info.freeBytes = v->freeBytes;
  a.info.blockSize = v->blockSize;
  // Whole blocks only: 10000 bytes in blocks of 4096 give 2. The minimum of 1 keeps a scripted
  // block size of 0 from dividing by zero.
  a.info.totalBlocks = uint32_t(v->totalBytes / std::max<uint32_t>(v->blockSize, 1));
  a.info.freeBlocks = uint32_t(v->freeBytes / std::max<uint32_t>(v->blockSize, 1));
  a.info.filesystemID = v->fileSystemID;
  a.info.signature = v->signature;
  a.name = v->name;
  a.rootPath = v->root;
  return a;
}

int16_t FakeFileManager::getMountInfoSizeForVolume(int16_t volume) {
  record("getMountInfoSizeForVolume", std::to_string(volume));
  auto v = volumeNumbered(volume);
  return v ? int16_t(v->mountInfo.size()) : 0;
}

Bytes FakeFileManager::getVolMountInfoForVolume(int16_t volume) {
  record("getVolMountInfoForVolume", std::to_string(volume));
  auto v = volumeNumbered(volume);
  return v ? v->mountInfo : Bytes{};
}

std::optional<std::string> FakeFileManager::getURLForServerVolumePath(const std::string& path) {
  record("getURLForServerVolumePath", path);
  auto v = volumeFor(path, "getURLForServerVolumePath");
  return v ? v->serverURL : std::nullopt;
}

pane::StatfsAnswer FakeFileManager::statfsPath(const std::string& path) {
  record("statfsPath", path);
  auto v = volumeFor(path, "statfsPath");
  pane::StatfsAnswer a;
  if (!v) return a;
  a.result = 0;
  a.record.f_flags = v->mountFlags;
  // One byte less than the field is copied, so a longer root is cut and the last byte is never
  // written.
  std::strncpy(a.record.f_mntonname, v->root.c_str(), sizeof a.record.f_mntonname - 1);
  // The three slots are written together or not at all, the pair's first half in slot 6 and its
  // second in slot 7.
  if (v->formatCapabilities) {
    a.record.f_reserved[5] = 1;
    a.record.f_reserved[6] = v->formatCapabilities->first;
    a.record.f_reserved[7] = v->formatCapabilities->second;
  }
  return a;
}

std::optional<std::string> FakeFileManager::fileSystemFormatStringForNSPath(const std::string& path) {
  record("fileSystemFormatStringForNSPath", path);
  auto v = volumeFor(path, "fileSystemFormatStringForNSPath");
  return v ? v->format : std::nullopt;
}

Value FakeFileManager::getDetailedDiskInformation(const std::string& path) {
  record("getDetailedDiskInformation", path);
  auto v = volumeFor(path, "getDetailedDiskInformation");
  // An empty dictionary stands for an unknown volume, so volumeUUIDAtPath can search the result
  // without a check.
  return v ? v->diskInformation : Value::dictionary();
}

std::vector<std::string> FakeFileManager::mountedLocalVolumePaths() {
  std::lock_guard l(mutex_);
  std::vector<std::string> roots;
  for (const auto& v : script_.volumes) roots.push_back(v.root);
  return roots;
}

// Works through getDetailedDiskInformation, so it is recorded under that name, and a failure
// scripted for that name makes the UUID absent here.
std::optional<std::string> FakeFileManager::volumeUUIDAtPath(const std::string& path) {
  auto info = getDetailedDiskInformation(path);
  const Value* uuid = info.find("DAVolumeUUID");
  return uuid ? std::optional<std::string>(uuid->stringValue()) : std::nullopt;
}

int32_t FakeFileManager::enablePermissionsOnVolume(const std::string& path) {
  record("enablePermissionsOnVolume", path);
  return 0;
}

int32_t FakeFileManager::disablePermissionsOnVolume(const std::string& path) {
  record("disablePermissionsOnVolume", path);
  return 0;
}

std::optional<Bytes> FakeFileManager::aliasObjectFromNSPath(const std::string& path) {
  record("aliasObjectFromNSPath", path);
  auto v = volumeFor(path, "aliasObjectFromNSPath");
  return v ? v->alias : std::nullopt;
}

std::optional<std::string> FakeFileManager::getNSPathFromAliasObject(const Bytes& alias, bool) {
  record("getNSPathFromAliasObject", std::to_string(alias.size()));
  // Locked only after record(), which takes the mutex itself. The first volume in script order
  // with equal bytes wins; one without an alias never matches, not even empty bytes.
  std::lock_guard l(mutex_);
  for (const auto& v : script_.volumes)
    if (v.alias == alias) return v.root;
  return std::nullopt;
}

pane::ItemExistenceAnswer FakeFileManager::fileExistsAtPath(const std::string& path) {
  record("fileExistsAtPath", path);
  auto real = realPath(path);
  struct stat st {};
  // lstat does not follow links, so a symbolic link is reported as a link and exists even when its
  // target is gone.
  if (!real || ::lstat(real->c_str(), &st) != 0) return {};
  return {true, S_ISDIR(st.st_mode), S_ISLNK(st.st_mode), false};
}

std::optional<Bytes> FakeFileManager::contentsAtPath(const std::string& path) {
  record("contentsAtPath", path);
  auto real = realPath(path);
  // Folders and missing files give no value, while an empty file gives empty bytes.
  if (!real || !std::filesystem::is_regular_file(*real)) return std::nullopt;
  std::ifstream in(*real, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string bytes = text.str();
  return Bytes(bytes.begin(), bytes.end());
}

std::optional<std::vector<std::string>> FakeFileManager::directoryContentsAtPath(const std::string& path) {
  record("directoryContentsAtPath", path);
  auto real = realPath(path);
  std::error_code ec;
  if (!real || !std::filesystem::is_directory(*real, ec)) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(*real, ec)) names.push_back(e.path().filename().string());
  // The directory iterator has no fixed order; sorting lets a test compare the names with a plain
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// Fills in only the volume number, and needs only a scripted volume around the path; the item
// itself need not exist.
std::optional<FileAttributeInfo> FakeFileManager::fileAttributeInfoAtPath(const std::string& path) {
  record("fileAttributeInfoAtPath", path);
  auto v = volumeFor(path, "fileAttributeInfoAtPath");
  if (!v) return std::nullopt;
  FileAttributeInfo info;
  info.catalog.volume = v->volumeRefNum;
  return info;
}

std::optional<uint64_t> FakeFileManager::fileNumberAtPath(const std::string& path) {
  record("fileNumberAtPath", path);
  return std::nullopt;
}

bool FakeFileManager::isWritableFileAtPath(const std::string& path) {
  record("isWritableFileAtPath", path);
  return read([](const Script& s) { return s.writable; });
}

// Only gives the scripted answer: nothing is written, and the contents are neither kept nor
// recorded.
bool FakeFileManager::createFileAtPath(const std::string& path, const std::optional<Bytes>&) {
  record("createFileAtPath", path);
  return read([](const Script& s) { return s.createsFiles; });
}

bool FakeFileManager::removeFileAtPath(const std::string& path) {
  record("removeFileAtPath", path);
  return false;
}

int32_t FakeFileManager::executeShellTaskWaitForResult(const std::string& tool, const std::vector<std::string>&) {
  record("executeShellTaskWaitForResult", tool);
  return -1;
}

int32_t FakeFileManager::runDiskCommand(const pane::DiskCommand& command) {
  // Indexed by the numeric value of command.kind, so the order must follow that numbering, and a
  // new kind needs a name here.
  static constexpr const char* kNames[] = {"mount", "unmount", "forceUnmount", "eject", "unlock"};
  record("runDiskCommand", std::string(kNames[int(command.kind)]) + " " + command.id);
  // The function is copied out of the script and called after read() has returned. Without one,
  // every command succeeds with 0.
  auto answer = read([](const Script& s) { return s.onDiskCommand; });
  return answer ? answer(command) : 0;
}

int32_t FakeFileManager::testCaseSensitivityAtPath(const std::string& folder) {
  record("testCaseSensitivityAtPath", folder);
  return read([](const Script& s) { return s.caseTest; });
}

void FakeFileManager::removeFileSystemObserverRootedByPath(const std::string& path) {
  record("removeFileSystemObserverRootedByPath", path);
}

void FakeFileManager::resumeFileSystemObserverForPath(const std::string& path) {
  record("resumeFileSystemObserverForPath", path);
}

std::optional<ops::Icon> FakeFileManager::iconForFile(const std::string& path) {
  // Both icon calls search one map; the prefixes "file " and "type " keep a path and a type code
  // from sharing a key.
  return icon("iconForFile", path, "file " + path);
}

std::optional<ops::Icon> FakeFileManager::iconForFileType(const std::string& typeCode) {
  return icon("iconForFileType", typeCode, "type " + typeCode);
}

std::optional<Bytes> FakeFileManager::serializedObject(const Value& object) {
  return writePropertyList(object, PlistFormat::Binary);
}

// Adds "call argument" to the list, then runs the test's duringCall. With an empty argument the
// entry keeps its space, as in "connect ".
void FakeFileManager::record(std::string_view call, const std::string& argument) {
  std::function<void(std::string_view)> during;
  {
    std::lock_guard l(mutex_);
    calls_.push_back(std::string(call) + " " + argument);
    during = script_.duringCall;
  }
  // Called on a copy and with the mutex released, so the callback may edit the script, even
  // replace itself. If it makes a recorded call it is entered again, so it must end that recursion
  // itself.
  if (during) during(call);
}

std::optional<ops::Icon> FakeFileManager::icon(std::string_view call, const std::string& argument, const std::string& key) {
  record(call, argument);
  std::lock_guard l(mutex_);
  auto it = script_.icons.find(key);
  return it != script_.icons.end() ? std::optional<ops::Icon>(it->second) : std::nullopt;
}

// Puts an absolute path below the scripted folder: with itemRoot "/tmp/r", "/a/f" becomes
// "/tmp/r/a/f". Without a folder there are no items. Relative paths are refused because the two
// strings are joined with no separator.
std::optional<std::string> FakeFileManager::realPath(const std::string& path) const {
  auto root = read([](const Script& s) { return s.itemRoot; });
  if (!root || path.empty() || path[0] != '/') return std::nullopt;
  return *root + path;
}

std::optional<FakeVolume> FakeFileManager::volumeNumbered(int16_t number) {
  std::lock_guard l(mutex_);
  for (const auto& v : script_.volumes)
    if (v.volumeRefNum == number) return v;
  return std::nullopt;
}

// Finds the volume that holds a path, or nothing when none does or a failure is scripted for the
// call.
std::optional<FakeVolume> FakeFileManager::volumeFor(const std::string& path, std::string_view call) {
  std::lock_guard l(mutex_);
  // The number counts down per call name, whatever the path: with 2, the first two lookups fail
  // and the third is answered.
  if (auto it = script_.failures.find(call); it != script_.failures.end() && it->second > 0) {
    --it->second;
    return std::nullopt;
  }
  const FakeVolume* best = nullptr;
  for (const auto& v : script_.volumes) {
    // The character after the root must be a slash, so /Volumes/A does not hold /Volumes/AB. The
    // root "/" needs its own case, since in "/x" the next character is already the name.
    const bool inside = path == v.root || v.root == "/" ||
                        (path.starts_with(v.root) && path.size() > v.root.size() && path[v.root.size()] == '/');
    // The longest root wins: for /Volumes/A/f, /Volumes/A with 10 characters beats "/" with 1.
    // Between equal roots the earlier one stays.
    if (inside && (!best || v.root.size() > best->root.size())) best = &v;
  }
  // Returned as a copy, because best points into the script, which may change once the mutex is
  // released.
  return best ? std::optional<FakeVolume>(*best) : std::nullopt;
}
}  // namespace ha::test
