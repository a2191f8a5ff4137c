// A specifier's connection through its file manager, the waits for it, and the copy buffer
// size it recommends for that manager.
#include <chrono>
#include <thread>

#include "pane/model/host_delegate.h"
#include "pane/model/volume_specifier.h"

namespace ha::pane {
namespace {

constexpr auto kConnectionPoll = std::chrono::milliseconds(10);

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

bool VolumeSpecifier::waitForConnection(double timeout) {
  const auto start = std::chrono::steady_clock::now();
  while (!isConnected()) {
    std::this_thread::sleep_for(kConnectionPoll);
    if (timeout != 0 && std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > timeout) break;
  }
  return isConnected();
}

}  // namespace ha::pane
