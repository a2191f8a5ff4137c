#include "frontend/core_file_manager.h"

#include <endian.h>

#include <cstdlib>
#include <cstring>
#include <random>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/large_buffers.h"

using namespace ha;

namespace {

constexpr uint64_t kIs64BitBit = uint64_t(1) << 32;
constexpr uint64_t kHas64BitINodesBit = uint64_t(1) << 33;

// The random test block's words come from a generator of the calling thread (splitmix64,
// seeded once per thread), each 64-bit value giving two words in random()'s range [0, 2^31).
// random() takes a process-wide lock per call, which made a large block cost far more than
// sending it.
uint64_t& randomState() {
  thread_local uint64_t state = (uint64_t(std::random_device()()) << 32) ^ std::random_device()();
  return state;
}

uint64_t splitmix64(uint64_t& state) {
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
  const size_t size = n > 0 ? size_t(n) : 1;
  Bytes block = largeBufferOfSize(size);
  fillRandomBlock(block.data(), size);
  return Value::data(std::move(block));
}

void VLCoreFileManager::fillRandomBlock(uint8_t* at, size_t size) {
  // The state is held in a local for the loop, so the words come at the pace of the arithmetic.
  uint64_t state = randomState();
  size_t i = 0;
#ifdef __SSE2__
  // Streaming stores: a large block does not fit the caches, and ordinary stores would read
  // each line in before overwriting it (twice the memory traffic of the block itself).
  if (reinterpret_cast<uintptr_t>(at) % 16 == 0) {
    for (; i + 16 <= size; i += 16) {
      const uint64_t r = splitmix64(state);
      _mm_stream_si128(reinterpret_cast<__m128i*>(at + i),
                       _mm_set_epi64x(int64_t((r >> 33) & 0x7FFFFFFF), int64_t(r & 0x7FFFFFFF)));
    }
    _mm_sfence();
  }
#endif
  for (; i + 16 <= size; i += 16) {
    const uint64_t r = splitmix64(state);
    putRandomWord(at + i, r);
    putRandomWord(at + i + 8, r >> 33);
  }
  if (i + 8 <= size) {
    putRandomWord(at + i, splitmix64(state) >> 33);
    i += 8;
  }
  // Every byte is written: a recycled buffer still holds an earlier payload.
  std::memset(at + i, 0, size - i);
  randomState() = state;
}
