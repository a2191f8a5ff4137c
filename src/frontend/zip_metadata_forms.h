#pragma once
// The client's forms of the metadata a ZIP archive carries: the attribute dictionary with
// the platform's key names and the 32-bit record layouts, handed to the file side's ZIP
// operations (filemanager/ops/zip_metadata.h).
#include "filemanager/ops/zip_metadata.h"

namespace ha {

// The one instance, alive as long as the process (threaded commands keep a reference).
const ops::ZipMetadataForms& zipMetadataForms();

}  // namespace ha
