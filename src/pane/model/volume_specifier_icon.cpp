// The volume's icon: asked of the file managers once while the volume is mounted, kept
// until it is cleared, and the settings bundle's "Unknown" picture when nobody had one.
#include "pane/model/icon_picture.h"
#include "pane/model/local_volume_file_manager.h"
#include "pane/model/volume_specifier.h"
#include "platform/system_paths.h"

namespace ha::pane {
namespace {

constexpr uint32_t kUnknownIconPoints = 32;
constexpr const char* kRootTypeCode = "root";

bool noIcon(const std::optional<ops::Icon>& icon) { return !icon || icon->empty(); }

// An icon and the manager on whose machine its picture files are.
struct FoundIcon {
  std::optional<ops::Icon> icon;
  std::shared_ptr<VolumeFileManager> from;
};

// The manager's own icon of the root when it retrieves icons. Otherwise one borrowed: the
// shared local manager's icon of the root (local volumes only), the manager's computer,
// the shared manager's 'root' type.
FoundIcon askForIcon(const std::shared_ptr<VolumeFileManager>& fm, const std::string& root) {
  if (fm->retrievesIcons()) return {fm->iconForFile(root), fm};
  auto shared = sharedLocalFileManager();
  if (fm->isLocalFileSystem() && shared)
    if (auto icon = shared->iconForFile(root); !noIcon(icon)) return {icon, shared};
  if (auto icon = fm->iconForComputer(); !noIcon(icon)) return {icon, fm};
  if (shared) return {shared->iconForFileType(kRootTypeCode), shared};
  return {};
}

}  // namespace

ops::Icon VolumeSpecifier::unknownIcon() {
  return {{kUnknownIconPoints, SystemPaths::get(SystemPath::ResourcesDir) + "/settings/Unknown.png"}};
}

ops::Icon VolumeSpecifier::icon() {
  if (!fields().volumeIconRetrieved && isMounted()) {
    FoundIcon found;
    std::optional<Bytes> picture;
    if (auto fm = fileManager()) {
      found = askForIcon(fm, volumePath().value_or(""));
      if (!noIcon(found.icon))
        picture = iconTIFF(*found.icon, [&](const std::string& path) { return found.from->contentsAtPath(path); });
    }
    // Retrieved once per mounted period, found or not: nobody is asked again until cleared.
    updateFields([&](Fields& f) {
      if (!noIcon(found.icon)) {
        f.volumeIcon = std::move(found.icon);
        f.volumeIconTIFF = std::move(picture);
      }
      f.volumeIconRetrieved = true;
    });
  }
  return fields().volumeIcon.value_or(unknownIcon());
}

void VolumeSpecifier::clearIcon() {
  updateFields([](Fields& f) {
    f.volumeIcon.reset();
    f.volumeIconTIFF.reset();
    f.volumeIconRetrieved = false;
  });
}

}  // namespace ha::pane
