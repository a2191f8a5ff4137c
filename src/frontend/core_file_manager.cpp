/*
 * Keeps a session's state and makes its private file manager when something first asks for it.
 * Settings changed before then are held aside and moved into the manager as it is made; one mutex
 * covers the making, the early changes and the replacing. The client's record form is one atomic
 * word that the setters change in place and the converters read whole. Blocks for the read command
 * are filled at once or, when large, as they are sent.
 */
#include "frontend/core_file_manager.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/large_buffers.h"
#include "frontend/random_block.h"

using namespace ha;

namespace {

constexpr uint64_t kIs64BitBit = uint64_t(1) << 32;
constexpr uint64_t kHas64BitINodesBit = uint64_t(1) << 33;

}  // namespace

VLCoreFileManager::VLCoreFileManager() = default;

std::shared_ptr<VLFileManager> VLCoreFileManager::fileManager() const {
  // The first look avoids the making lock once a manager exists. The second, under the lock, finds
  // one that another thread made while this one waited, so two are not made.
  if (auto made = fileManager_.load()) return made;
  std::lock_guard g(fileManagerMaking_);
  if (auto made = fileManager_.load()) return made;
  // Made inside a command that may already have set errno: the making leaves it alone.
  const int errnoBefore = errno;
  auto made = VLFileManager::create();
  // Applied before the manager is stored, so no other thread can get it with the early settings
  // still missing.
  if (startSettings_) made->updateSettings([&](VLFileManager::Settings& s) { s = std::move(*startSettings_); });
  startSettings_.reset();
  fileManager_.store(made);
  errno = errnoBefore;
  return made;
}

void VLCoreFileManager::setFileManager(std::shared_ptr<VLFileManager> fm) {
  std::lock_guard g(fileManagerMaking_);
  // Settings waiting for a manager of the session's own are dropped; the given one keeps what it
  // has.
  startSettings_.reset();
  fileManager_.store(std::move(fm));
}

void VLCoreFileManager::updateFileManagerSettings(const std::function<void(VLFileManager::Settings&)>& edit) {
  {
    // While no manager exists, edit runs under this lock. It must not call fileManager() or this
    // method, which would lock the same non-recursive mutex again.
    std::lock_guard g(fileManagerMaking_);
    if (!fileManager_.load()) {
      // The first early change starts from the initial settings, and later ones build on its
      // result.
      if (!startSettings_) startSettings_ = std::make_unique<VLFileManager::Settings>(VLFileManager::initialSettings());
      edit(*startSettings_);
      return;
    }
  }
  fileManager_.load()->updateSettings(edit);
}

VLCoreFileManager::~VLCoreFileManager() = default;

VLClientRecordSettings VLCoreFileManager::clientRecordSettings() const {
  // A single load, so the three settings belong together. The cast to uint32_t cuts off the flag
  // bits and leaves the byte order.
  uint64_t form = recordForm_.load();
  return {int32_t(uint32_t(form)), (form & kIs64BitBit) != 0, (form & kHas64BitINodesBit) != 0};
}

ha::Bytes VLCoreFileManager::catalogInfoForClient(const ha::FSCatalogInfo& info) const {
  return ha::catalogInfoToClient(info, clientForm());
}
ha::Bytes VLCoreFileManager::statusForClient(const ha::StructStat& st) const { return ha::statToClient(st, clientForm()); }
ha::FSCatalogInfo VLCoreFileManager::catalogInfoFromClient(std::span<const uint8_t> bytes) const {
  return ha::catalogInfoFromClient(bytes, clientForm());
}
ha::StructStat VLCoreFileManager::statusFromClient(std::span<const uint8_t> bytes) const {
  return ha::statFromClient(bytes, clientForm());
}

void VLCoreFileManager::setClientByteOrder(int32_t order) {
  uint64_t form = recordForm_.load();
  // Replaces bits 0-31 and keeps the flags. When the exchange fails, form is reloaded with the
  // current word, so a flag set meanwhile is not lost. The cast to uint32_t stops a negative order
  // from spreading into the flags: -1 gives 0xFFFFFFFF, not 64 set bits.
  while (!recordForm_.compare_exchange_weak(form, (form & ~uint64_t(0xFFFFFFFF)) | uint32_t(order))) {}
}

void VLCoreFileManager::setClientIs64Bit(bool on) {
  if (on)
    recordForm_.fetch_or(kIs64BitBit);
  else
    recordForm_.fetch_and(~kIs64BitBit);
}

void VLCoreFileManager::setClientHas64BitINodes(bool on) {
  if (on)
    recordForm_.fetch_or(kHas64BitINodesBit);
  else
    recordForm_.fetch_and(~kHas64BitINodesBit);
}

void VLCoreFileManager::setDefaultUserID(uint32_t clientID) {
  // Mapped before the settings are edited, so the lambda just stores a finished number and no
  // mapping runs under the making lock.
  const uint32_t local = mapClientUserToLocalID(clientID);
  updateFileManagerSettings([local](VLFileManager::Settings& s) { s.defaultUserID = local; });
}

uint32_t VLCoreFileManager::defaultUserID() const {
  // Reading makes the file manager if there is none yet, whereas the setter can leave it unmade.
  return mapLocalUserToClientID(fileManager()->settings()->defaultUserID);
}

void VLCoreFileManager::setDefaultGroupID(uint32_t clientID) {
  const uint32_t local = mapClientGroupToLocalID(clientID);
  updateFileManagerSettings([local](VLFileManager::Settings& s) { s.defaultGroupID = local; });
}

uint32_t VLCoreFileManager::defaultGroupID() const {
  return mapLocalGroupToClientID(fileManager()->settings()->defaultGroupID);
}

void VLCoreFileManager::refreshLocalUsersAndGroups() {
  VLFileManager::localAccounts().refreshUsers(0);
  VLFileManager::localAccounts().refreshGroups();
}

Value& VLCoreFileManager::addArgument(Value value, std::string_view key, Value& set) {
  // Anything but a dictionary in set is replaced, even when the value is null and nothing gets
  // added.
  if (!set.isDictionary()) set = Value::dictionary();
  if (!value.isNull()) set.set(key, std::move(value));
  return set;
}

// Blocks from this size on are made as they are sent (see Value::dataMadeOnDemand): making
// a large block first and sending it after cost as much again as sending it, since the
// sender then reads it back from memory.
constexpr size_t kBlockMadeOnDemandSize = size_t(1) << 20;

Value VLCoreFileManager::executeReadBlockCommand(int32_t n) {
  const size_t size = n > 0 ? size_t(n) : 1;
  // 1048575 bytes are still filled here; 1048576 are made on demand.
  if (size < kBlockMadeOnDemandSize) {
    Bytes block = largeBufferOfSize(size);
    fillRandomBlock(block.data(), size);
    return Value::data(std::move(block));
  }
  // A generator of the block's own, seeded from the thread's; each making runs a copy of it
  // from that seed, so the block is the same whoever makes it and however often.
  return Value::dataMadeOnDemand(size, [words = RandomBlockWords(threadRandomBlockWords().nextSeed())](
                                           uint8_t* at, size_t, size_t count) mutable { words.fill(at, count, false); });
}

void VLCoreFileManager::fillRandomBlock(uint8_t* at, size_t size) { threadRandomBlockWords().fill(at, size, true); }
