#include "pane/model/sync_document_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/archive/sequential_archive.h"
#include "base/unique_fd.h"

namespace ha::pane {
namespace {

uint32_t bigEndianWord(const uint8_t* at) {
  return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | uint32_t(at[3]);
}

bool readExactly(int fd, uint8_t* into, size_t count) {
  while (count > 0) {
    const ssize_t n = ::read(fd, into, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into += n;
    count -= size_t(n);
  }
  return true;
}

std::shared_ptr<SyncDocumentTarget> asTarget(const std::shared_ptr<SyncDocumentTarget>& t) { return t; }

}  // namespace

bool registerSyncDocumentClass(ArchiveClass archiveClass) {
  VolumeSpecifier::registerArchiveClass();
  return ArchiveRegistry::shared().add(std::move(archiveClass));
}

std::optional<std::vector<VolumeSpecifierPtr>> volumeSpecifiersFromDocument(const std::string& path) {
  VolumeSpecifier::registerArchiveClass();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  uint8_t header[kSyncDocumentHeaderSize];
  if (!readExactly(fd.get(), header, sizeof header)) return std::nullopt;
  if (std::memcmp(header, "vell", 4) != 0 || std::memcmp(header + 4, "hsyn", 4) != 0) return std::nullopt;
  if (bigEndianWord(header + 8) < kSyncDocumentMinVersion) return std::nullopt;
  // The size is checked against the file before anything is allocated: a header may claim
  // up to 4 GiB.
  const uint64_t payloadSize = bigEndianWord(header + 20);
  if (payloadSize > uint64_t(st.st_size) - kSyncDocumentHeaderSize) return std::nullopt;

  Bytes payload(payloadSize);
  if (!readExactly(fd.get(), payload.data(), payload.size())) return std::nullopt;
  const auto root = unarchiveSequential(payload);
  if (!root || !root->isDictionary()) return std::nullopt;
  const Value* entry = root->find("synchronizer");
  if (!entry) return std::nullopt;
  auto synchronizer = std::dynamic_pointer_cast<SyncDocumentSynchronizer>(entry->objectValue());
  if (!synchronizer) return std::nullopt;

  std::vector<VolumeSpecifierPtr> specifiers;
  for (const auto& target : {asTarget(synchronizer->leftTarget()), asTarget(synchronizer->rightTarget())}) {
    auto specifier = target ? target->volumeSpecifier() : nullptr;
    if (!specifier) break;
    specifiers.push_back(std::move(specifier));
  }
  return specifiers;
}

}  // namespace ha::pane
