// A specifier's connection through its file manager, the waits for it, and the copy buffer
// size it recommends for that manager.

#include "pane/model/host_delegate.h"
#include "pane/model/volume_specifier.h"

namespace ha::pane {
namespace {

// A host's buffer size in bytes; 2 MiB when it sets none (or 0).
uint32_t hostBufferSize(const std::string& key) {
  const double bytes = hostPrivateNumber(key);
  return bytes >= 1 && bytes <= double(UINT32_MAX) ? uint32_t(bytes) : kDefaultVolumeBufferSize;
}

}  // namespace

uint32_t VolumeSpecifier::optimalBufferSize() {
  if (const uint32_t known = fields().calculatedOptimalBufferSize) return known;
  auto fm = fileManager();
  uint32_t size;
  if (fm && fm->isHalvoAgentCompatible()) {
    size = hostBufferSize("DefaultAgentCopyBuffer");
  } else if (fields().fsOnServer) {
    size = hostBufferSize("DefaultServerCopyBuffer");
  } else {
    size = std::max(hostBufferSize("DefaultCopyBuffer"), fm ? fm->optimalCopyBufferSize() : 0u);
  }
  if (fm && fm->maximumCopyBufferSize() != 0) size = std::min(size, fm->maximumCopyBufferSize());
  updateFields([size](Fields& f) { f.calculatedOptimalBufferSize = size; });
  return size;
}

bool VolumeSpecifier::connect() {
  updateFields([](Fields& f) {
    f.devicePartitionScheme.reset();
    f.calculatedOptimalBufferSize = 0;
    f.diskUtilFailsOnInfoPlist = false;
  });
  auto fm = fileManager();
  return fm && fm->connect();
}

void VolumeSpecifier::disconnect() {
  if (auto fm = fileManager()) {
    // A bound specifier follows its manager: once the manager is down, so is it.
    do {
      fm->disconnect();
    } while (bound_ && isConnected() && fm->isConnected());
  }
  updateFields([](Fields& f) {
    f.calculatedOptimalBufferSize = 0;
    f.diskUtilFailsOnInfoPlist = false;
  });
}

void VolumeSpecifier::whenConnection(bool connected, double timeout, const After& after,
                                     std::function<void(bool reached)> done) {
  // Every answer goes through `after`, so that the caller chooses the thread it arrives on.
  auto wait = connectionWaits_.add(connected, [after, done = std::move(done)](bool reached) {
    after(0, [done, reached] { done(reached); });
  });
  // Registered before the look, so a change in between is not missed.
  if (isConnected() == connected) return wait->answer(true);
  if (timeout < 0) return wait->answer(false);
  if (timeout > 0)
    after(timeout, [wait, weak = weak_from_this(), connected] {
      auto self = weak.lock();
      wait->answer(self && self->isConnected() == connected);
    });
}

}  // namespace ha::pane
