#include "frontend/core_file_manager.h"

#include <endian.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "base/large_buffers.h"

using namespace ha;

namespace {

constexpr uint64_t kIs64BitBit = uint64_t(1) << 32;
constexpr uint64_t kHas64BitINodesBit = uint64_t(1) << 33;

// The random test block's words come from a generator of the calling thread (splitmix64,
// seeded once per thread), each 64-bit value giving two words in random()'s range [0, 2^31).
// random() takes a process-wide lock per call, which made a large block cost far more than
// sending it.
uint64_t nextRandom64() {
  thread_local uint64_t state = (uint64_t(std::random_device()()) << 32) ^ std::random_device()();
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// One word of the block: a value below 2^31 as a little-endian 64-bit word.
void putRandomWord(uint8_t* at, uint64_t value) {
  const uint64_t word = htole64(value & 0x7FFFFFFF);
  std::memcpy(at, &word, 8);
}

}  // namespace

VLCoreFileManager::VLCoreFileManager() : fileManager_(VLFileManager::create()) {}

VLCoreFileManager::~VLCoreFileManager() = default;

VLClientRecordSettings VLCoreFileManager::clientRecordSettings() const {
  uint64_t form = recordForm_.load();
  return {int32_t(uint32_t(form)), (form & kIs64BitBit) != 0, (form & kHas64BitINodesBit) != 0};
}

void VLCoreFileManager::setClientByteOrder(int32_t order) {
  uint64_t form = recordForm_.load();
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
  const uint32_t local = mapClientUserToLocalID(clientID);
  fileManager()->updateSettings([local](VLFileManager::Settings& s) { s.defaultUserID = local; });
}

uint32_t VLCoreFileManager::defaultUserID() const {
  return mapLocalUserToClientID(fileManager()->settings()->defaultUserID);
}

void VLCoreFileManager::setDefaultGroupID(uint32_t clientID) {
  const uint32_t local = mapClientGroupToLocalID(clientID);
  fileManager()->updateSettings([local](VLFileManager::Settings& s) { s.defaultGroupID = local; });
}

uint32_t VLCoreFileManager::defaultGroupID() const {
  return mapLocalGroupToClientID(fileManager()->settings()->defaultGroupID);
}

void VLCoreFileManager::refreshLocalUsersAndGroups() {
  auto shared = VLFileManager::sharedFileManager();
  shared->refreshLocalUsers(0);
  shared->refreshLocalGroups();
}

Value& VLCoreFileManager::addArgument(Value value, std::string_view key, Value& set) {
  if (!set.isDictionary()) set = Value::dictionary();
  if (!value.isNull()) set.set(key, std::move(value));
  return set;
}

Value VLCoreFileManager::executeReadBlockCommand(int32_t n) {
  size_t size = n > 0 ? size_t(n) : 1;
  Bytes block;
  reserveLarge(block, size);
  prepareLargeMemory(block.data(), size);
  block.resize(size);
  size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    const uint64_t r = nextRandom64();
    putRandomWord(block.data() + i, r);
    putRandomWord(block.data() + i + 8, r >> 33);
  }
  if (i + 8 <= size) putRandomWord(block.data() + i, nextRandom64() >> 33);
  return Value::data(std::move(block));
}
