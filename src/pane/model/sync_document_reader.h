#pragma once
// Reads the two target volumes out of a sync client's document: a 128-byte header
// ("vell", "hsyn", a big-endian version of at least 0x400, the payload size at offset 20)
// and a sequential archive whose root dictionary holds the "synchronizer". The classes of
// the synchronizer and its targets are the sync client's: a host that wants documents read
// registers decoders for them by class name, building objects of the two interfaces below.
// Without them the archive does not decode and there is no answer.
#include <optional>
#include <string>
#include <vector>

#include "base/archive/archive_registry.h"
#include "pane/model/volume_specifier.h"

namespace ha::pane {

// A synchronizer's target, as the reader asks it.
class SyncDocumentTarget {
 public:
  virtual ~SyncDocumentTarget() = default;
  virtual VolumeSpecifierPtr volumeSpecifier() const = 0;
};

class SyncDocumentSynchronizer {
 public:
  virtual ~SyncDocumentSynchronizer() = default;
  virtual std::shared_ptr<SyncDocumentTarget> leftTarget() const = 0;
  virtual std::shared_ptr<SyncDocumentTarget> rightTarget() const = 0;
};

// Adds a host's decoder of a synchronizer or target class (the decoder builds an
// Archivable that also implements one of the interfaces above). False as ArchiveRegistry::add.
bool registerSyncDocumentClass(ArchiveClass archiveClass);

inline constexpr size_t kSyncDocumentHeaderSize = 128;
inline constexpr uint32_t kSyncDocumentMinVersion = 0x400;

// The left and then the right target's specifier; the list ends at the first target without
// one (a missing left one gives an empty list). Nothing when the file cannot be read, its
// header is not a sync document's, its payload is larger than the rest of the file, or the
// payload does not decode to a synchronizer.
std::optional<std::vector<VolumeSpecifierPtr>> volumeSpecifiersFromDocument(const std::string& path);

}  // namespace ha::pane
