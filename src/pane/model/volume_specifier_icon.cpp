// The volume's icon: asked of the file managers once while the volume is mounted, kept
// until it is cleared, and the settings bundle's "Unknown" picture when nobody had one.
#include "pane/model/local_volume_file_manager.h"
#include "pane/model/volume_specifier.h"
#include "platform/system_paths.h"

namespace ha::pane {
namespace {

constexpr uint32_t kUnknownIconPoints = 32;
constexpr const char* kRootTypeCode = "root";

bool noIcon(const std::optional<ops::Icon>& icon) { return !icon || icon->empty(); }

// The icon a manager that draws none of its own borrows: the shared local manager's icon
// of the root (local volumes only), the manager's computer, the shared manager's 'root'.
std::optional<ops::Icon> borrowedIcon(VolumeFileManager& fm, const std::string& root) {
  auto shared = sharedLocalFileManager();
  std::optional<ops::Icon> icon;
  if (fm.isLocalFileSystem() && shared) icon = shared->iconForFile(root);
  if (noIcon(icon)) icon = fm.iconForComputer();
  if (noIcon(icon) && shared) icon = shared->iconForFileType(kRootTypeCode);
  return icon;
}

}  // namespace

ops::Icon VolumeSpecifier::unknownIcon() {
  return {{kUnknownIconPoints, SystemPaths::get(SystemPath::ResourcesDir) + "/settings/Unknown.png"}};
}

ops::Icon VolumeSpecifier::icon() {
  if (!fields().volumeIconRetrieved && isMounted()) {
    std::optional<ops::Icon> found;
    if (auto fm = fileManager()) {
      const std::string root = volumePath().value_or("");
      found = fm->retrievesIcons() ? fm->iconForFile(root) : borrowedIcon(*fm, root);
    }
    // Retrieved once per mounted period, found or not: nobody is asked again until cleared.
    updateFields([&](Fields& f) {
      if (!noIcon(found)) {
        f.volumeIcon = std::move(found);
        f.archivedIcon.reset();
      }
      f.volumeIconRetrieved = true;
    });
  }
  return fields().volumeIcon.value_or(unknownIcon());
}

void VolumeSpecifier::clearIcon() {
  updateFields([](Fields& f) {
    f.volumeIcon.reset();
    f.archivedIcon.reset();
    f.volumeIconRetrieved = false;
  });
}

}  // namespace ha::pane
