#include "pane/ui/visible_volumes.h"

#include <algorithm>

#include "filemanager/macfs/mount_table.h"
#include "filemanager/ops/local_volumes.h"

namespace ha {

std::vector<std::string> visibleVolumeMountPoints() {
  std::vector<std::string> out;
  for (auto& mountPoint : ops::volumeMountPoints(macfs::MountTable::current()))
    // A volume mounted over another at the same place is listed once.
    if (std::find(out.begin(), out.end(), mountPoint) == out.end()) out.push_back(std::move(mountPoint));
  return out;
}

}  // namespace ha
