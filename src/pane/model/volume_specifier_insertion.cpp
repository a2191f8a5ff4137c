// Mounting with the user's help, and the prompt that asks for a removable medium: it stays
// up while the set of mounted volumes is watched (once a second, by a digest of the list),
// until the volume is mounted, the user cancels, or two minutes pass. Nothing here waits for
// the prompt: its end is a continuation.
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

void VolumeSpecifier::requestInsertion(std::function<void(bool arrived)> done) {
  const auto last = fields().lastUserPromptTimestamp;
  InsertionPrompt prompt;
  {
    std::lock_guard l(promptMutex());
    prompt = installedPrompt();
  }
  auto fm = fileManager();
  if ((last && modelClock() - *last <= kPromptPause) || !prompt || !fm) {
    if (done) done(false);
    return;
  }
  const std::string text = fillPlaceholders(volumeModelText("INSERT_VOLUME_PROMPT"), {volumeName().value_or("")});
  // The watch of the mounted volumes, kept by the poll between its calls.
  struct Watch {
    std::optional<Bytes> first;
    double start = 0, lastDigest = 0;
    int unchanged = 0;
  };
  auto watch = std::make_shared<Watch>();
  watch->first = mountedVolumesDigest(*fm);
  watch->start = watch->lastDigest = modelClock();
  std::weak_ptr<VolumeSpecifier> weak = weak_from_this();
  auto poll = [weak, fm, watch]() -> InsertionPoll {
    auto self = weak.lock();
    if (!self) return InsertionPoll::GiveUp;
    const double now = modelClock();
    if (now - watch->start > kPromptLimit) return InsertionPoll::GiveUp;
    if (now - watch->lastDigest < kDigestInterval) return InsertionPoll::Waiting;
    watch->lastDigest = now;
    // A changed list is worth a full test; an unchanged one only now and then.
    const bool changed = mountedVolumesDigest(*fm) != watch->first;
    if (!changed && ++watch->unchanged != kUnchangedChecksBeforeTest) return InsertionPoll::Waiting;
    return self->isMounted() ? InsertionPoll::Arrived : InsertionPoll::Waiting;
  };
  prompt(text, std::move(poll), [weak, done = std::move(done)](bool arrived) {
    if (auto self = weak.lock()) {
      self->updateFields([&](Fields& f) {
        if (arrived) {
          f.lastUserPromptTimestamp.reset();
        } else {
          f.lastUserPromptTimestamp = modelClock();
        }
      });
    }
    if (done) done(arrived);
  });
}

void VolumeSpecifier::waitForInsertion(std::function<void(bool mounted)> done) {
  requestInsertion([weak = weak_from_this(), done = std::move(done)](bool) {
    auto self = weak.lock();
    done(self && self->isMounted());
  });
}

void VolumeSpecifier::mountWithUI(std::function<void(bool mounted)> done) {
  auto fm = fileManager();
  if (!fm || !connected_) return done(false);
  if (mount()) return done(true);
  const Fields f = fields();
  if (!f.isDiskImage && f.fsOnRemovableMedia) {
    // The prompt may stay up for minutes: nothing is held meanwhile, other mounts go on.
    waitForInsertion([weak = weak_from_this(), done = std::move(done)](bool mounted) {
      auto self = weak.lock();
      if (mounted && self) {
        std::lock_guard mounting(volumeMountLock());
        self->setMountedByMe(true);
      }
      done(mounted && self);
    });
    return;
  }
  std::unique_lock mounting(volumeMountLock());
  bool ok = false;
  if (f.isDiskImage) {
    const auto path = diskImageToAttach(fm);
    if (!path || !fm->fileExistsAtPath(*path).exists) return done(false);
    const std::string password = f.diskImageMountOptionPassword.value_or("");
    auto at = fm->mountDMGAtPath(*path, password, diskImageArguments());
    if (!at && !password.empty() && f.isDiskImageEncrypted) at = fm->mountDMGAtPath(*path, "", diskImageArguments());
    ok = at && isMounted();
  } else {
    if (f.fsOnServer && f.serverURL) {
      fm->mountVolumeWithURL(*f.serverURL, std::nullopt, std::nullopt);
    } else if (f.serverAlias) {
      fm->getNSPathFromAliasObject(*f.serverAlias, false);
    }
    ok = isMounted();
  }
  if (ok) setMountedByMe(true);
  mounting.unlock();
  done(ok);
}

}  // namespace ha::pane
