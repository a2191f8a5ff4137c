// CopyFigures::add: a part of a copy's figures (a sub-folder copied on the pool) added to
// the copy's own.
#include "base/classic_dates.h"
#include "filemanager/core/copy_params.h"

namespace {

void appendArray(std::shared_ptr<ha::Value>& to, const std::shared_ptr<ha::Value>& from) {
  if (!from || !from->isArray() || from->arrayValue().empty()) return;
  if (!to || !to->isArray()) to = std::make_shared<ha::Value>(ha::Value::array());
  for (const ha::Value& v : from->arrayValue()) to->arrayValue().push_back(v);
}

}  // namespace

void CopyFigures::add(const CopyFigures& part) {
  itemsCopied += part.itemsCopied;
  bytesRead += part.bytesRead;
  bytesWritten += part.bytesWritten;
  bytesCopied += part.bytesCopied;
  readTime += part.readTime;
  writeTime += part.writeTime;
  copyTime += part.copyTime;
  overheadTime += part.overheadTime;
  totalDataSize += part.totalDataSize;
  if (GU_CompareUTCDateTime(&part.latestDate, &latestDate) > 0) latestDate = part.latestDate;
  // A part that shares this list (one made without a list of its own) is in it already.
  if (part.metadataErrors != metadataErrors) appendArray(metadataErrors, part.metadataErrors);
}
