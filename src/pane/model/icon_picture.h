#pragma once
// One TIFF picture of an icon, as an archive carries a volume's icon.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/value.h"
#include "filemanager/ops/packages.h"

namespace ha::pane {

// The size of the picture an archive keeps, as the settings lists show volumes.
inline constexpr uint32_t kArchivedIconPoints = 32;
// Pictures larger than this on either side are refused (the file may come from another
// machine).
inline constexpr uint32_t kLargestIconPixels = 1024;

// The icon's largest representation of at most kArchivedIconPoints (else its smallest):
// its PNG file, read through `read` (on the machine the icon came from), as an 8-bit RGBA
// TIFF with unassociated alpha. Nothing when the file cannot be read or is no PNG within
// kLargestIconPixels.
std::optional<Bytes> iconTIFF(const ops::Icon& icon,
                              const std::function<std::optional<Bytes>(const std::string& path)>& read);

}  // namespace ha::pane
