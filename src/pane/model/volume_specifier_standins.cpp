// Stand-ins until the mount tests and mounting of the specifier land.
#include <algorithm>

#include "pane/model/volume_specifier.h"

namespace ha::pane {

bool VolumeSpecifier::isMounted() {
  auto fm = fileManager();
  auto path = volumePath();
  if (!isConnected() || !fm || !path) return false;
  auto mounted = fm->mountedLocalVolumePaths();
  return std::find(mounted.begin(), mounted.end(), *path) != mounted.end();
}

bool VolumeSpecifier::mount() { return false; }

}  // namespace ha::pane

namespace ha::pane {

bool VolumeSpecifier::isEqual(const VolumeSpecifierPtr& other) {
  return other && other->volumePath() == volumePath() && other->volumeName() == volumeName();
}

}  // namespace ha::pane
