/*
 * Reads a synchronizer document and returns the volume specifiers of its left and right targets.
 * The file is checked from the outside in: header marks, version, payload size, then the archive
 * and the object under "synchronizer". The classes in the archive must be registered before it is
 * decoded, which is why registration precedes reading. A failure at one of these steps gives
 * nothing.
 */
#include "pane/model/sync_document_reader.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "base/archive/sequential_archive.h"
#include "pane/model/vl_input_stream.h"

namespace ha::pane {
namespace {

uint32_t bigEndianWord(const uint8_t* at) {
  // Each byte is widened before shifting, as a high byte shifted by 24 would overflow a signed
  // int. Bytes 0, 0, 1, 44 give 300.
  return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | uint32_t(at[3]);
}

// Reads exactly `count` bytes; false when the file ends first.
bool readExactly(VLInputStream& in, uint8_t* into, uint64_t count) {
  while (count > 0) {
    // Asks for at most one buffer at a time and carries on after a short read; a count of 0
    // succeeds without reading.
    const uint32_t n = in.read(into, uint32_t(std::min<uint64_t>(count, VLInputStream::kBufferSize)));
    if (n == 0) return false;
    into += n;
    count -= n;
  }
  return true;
}

// Gives both sides one pointer type, which the braced list in readDocument needs.
std::shared_ptr<SyncDocumentTarget> asTarget(const std::shared_ptr<SyncDocumentTarget>& t) { return t; }

std::optional<std::vector<VolumeSpecifierPtr>> readDocument(VLInputStream& in) {
  uint8_t header[kSyncDocumentHeaderSize];
  if (!readExactly(in, header, sizeof header)) return std::nullopt;
  if (std::memcmp(header, "vell", 4) != 0 || std::memcmp(header + 4, "hsyn", 4) != 0) return std::nullopt;
  if (bigEndianWord(header + 8) < kSyncDocumentMinVersion) return std::nullopt;
  // The size is checked against the file before anything is allocated: a header may claim
  // up to 4 GiB.
  const uint64_t payloadSize = bigEndianWord(header + 20);
  // The first test keeps the subtraction from wrapping on a short file. Bytes after the payload
  // are allowed and ignored.
  if (in.inputFileSize() < kSyncDocumentHeaderSize || payloadSize > in.inputFileSize() - kSyncDocumentHeaderSize)
    return std::nullopt;

  Bytes payload(payloadSize);
  if (!readExactly(in, payload.data(), payload.size())) return std::nullopt;
  const auto root = unarchiveSequential(payload);
  if (!root || !root->isDictionary()) return std::nullopt;
  const Value* entry = root->find("synchronizer");
  if (!entry) return std::nullopt;
  auto synchronizer = std::dynamic_pointer_cast<SyncDocumentSynchronizer>(entry->objectValue());
  if (!synchronizer) return std::nullopt;

  std::vector<VolumeSpecifierPtr> specifiers;
  for (const auto& target : {asTarget(synchronizer->leftTarget()), asTarget(synchronizer->rightTarget())}) {
    auto specifier = target ? target->volumeSpecifier() : nullptr;
    // Stops at the first side without a specifier, so a lone result is the left one and a missing
    // left side gives an empty list, which is distinct from nothing.
    if (!specifier) break;
    specifiers.push_back(std::move(specifier));
  }
  return specifiers;
}

}  // namespace

bool registerSyncDocumentClass(ArchiveClass archiveClass) {
  // Specifiers are registered along with the document class, since readDocument obtains them
  // through the decoded synchronizer.
  VolumeSpecifier::registerArchiveClass();
  return ArchiveRegistry::shared().add(std::move(archiveClass));
}

std::optional<std::vector<VolumeSpecifierPtr>> volumeSpecifiersFromDocument(const std::string& path) {
  VolumeSpecifier::registerArchiveClass();
  auto in = VLInputStream::inputStreamWithFileAtPath(path);
  if (!in || !in->open()) return std::nullopt;
  std::optional<std::vector<VolumeSpecifierPtr>> answer;
  // Exceptions are caught here so that the stream is closed on failure as well as on success.
  try {
    answer = readDocument(*in);
  } catch (const std::exception&) {
    // A cancelled progress panel (VLInputStream::AbortException) or a failed allocation.
    answer.reset();
  }
  in->close();
  return answer;
}

}  // namespace ha::pane
