// Mounting with the user's help, and the prompt that asks for a removable medium: it stays
// up while the set of mounted volumes is watched (once a second, by a digest of the list),
// until the volume is mounted, the user cancels, or two minutes pass.
#include <mutex>

#include "base/general_cipher.h"
#include "pane/model/volume_specifier.h"
#include "platform/bundle.h"

namespace ha::pane {
namespace {

constexpr double kPromptPause = 5, kPromptLimit = 120, kDigestInterval = 1;
constexpr int kUnchangedChecksBeforeTest = 29;

std::mutex& promptMutex() {
  static std::mutex m;  // static: guards the process-wide prompt below
  return m;
}

VolumeSpecifier::InsertionPrompt& installedPrompt() {
  static VolumeSpecifier::InsertionPrompt prompt;
  return prompt;
}

// The digest of the mounted volumes' list as the manager serializes it.
std::optional<Bytes> mountedVolumesDigest(VolumeFileManager& fm) {
  Value::Array paths;
  for (const auto& p : fm.mountedLocalVolumePaths()) paths.emplace_back(p);
  auto bytes = fm.serializedObject(Value(std::move(paths)));
  if (!bytes) return std::nullopt;
  return VLBGeneralCipher::hashData(*bytes, VLBGeneralCipher::kSchemeSHA1);
}

}  // namespace

void VolumeSpecifier::setInsertionPrompt(InsertionPrompt prompt) {
  std::lock_guard l(promptMutex());
  installedPrompt() = std::move(prompt);
}

void VolumeSpecifier::requestInsertion() {
  const auto last = fields().lastUserPromptTimestamp;
  if (last && modelClock() - *last <= kPromptPause) return;
  InsertionPrompt prompt;
  {
    std::lock_guard l(promptMutex());
    prompt = installedPrompt();
  }
  auto fm = fileManager();
  if (!prompt || !fm) return;
  const std::string text = fillPlaceholders(volumeModelText("INSERT_VOLUME_PROMPT"), {volumeName().value_or("")});
  const auto first = mountedVolumesDigest(*fm);
  const double start = modelClock();
  double lastDigest = start;
  int unchanged = 0;
  const bool arrived = prompt(text, [&]() -> InsertionPoll {
    const double now = modelClock();
    if (now - start > kPromptLimit) return InsertionPoll::GiveUp;
    if (now - lastDigest < kDigestInterval) return InsertionPoll::Waiting;
    lastDigest = now;
    // A changed list is worth a full test; an unchanged one only now and then.
    const bool changed = mountedVolumesDigest(*fm) != first;
    if (!changed && ++unchanged != kUnchangedChecksBeforeTest) return InsertionPoll::Waiting;
    return isMounted() ? InsertionPoll::Arrived : InsertionPoll::Waiting;
  });
  updateFields([&](Fields& f) {
    if (arrived) {
      f.lastUserPromptTimestamp.reset();
    } else {
      f.lastUserPromptTimestamp = modelClock();
    }
  });
}

bool VolumeSpecifier::waitForInsertion() {
  requestInsertion();
  return isMounted();
}

bool VolumeSpecifier::mountWithUI() {
  auto fm = fileManager();
  if (!fm || !connected_) return false;
  if (mount()) return true;
  std::unique_lock mounting(volumeMountLock());
  const Fields f = fields();
  bool ok = false;
  if (f.isDiskImage) {
    const auto path = diskImageToAttach(fm);
    if (!path || !fm->fileExistsAtPath(*path).exists) return false;
    const std::string password = f.diskImageMountOptionPassword.value_or("");
    auto at = fm->mountDMGAtPath(*path, password, diskImageArguments());
    if (!at && !password.empty() && f.isDiskImageEncrypted) at = fm->mountDMGAtPath(*path, "", diskImageArguments());
    ok = at && isMounted();
  } else if (f.fsOnRemovableMedia) {
    mounting.unlock();  // the prompt may run for minutes; other mounts go on meanwhile
    ok = waitForInsertion();
    mounting.lock();
  } else {
    if (f.fsOnServer && f.serverURL) {
      fm->mountVolumeWithURL(*f.serverURL, std::nullopt, std::nullopt);
    } else if (f.serverAlias) {
      fm->getNSPathFromAliasObject(*f.serverAlias, false);
    }
    ok = isMounted();
  }
  if (ok) setMountedByMe(true);
  return ok;
}

}  // namespace ha::pane
