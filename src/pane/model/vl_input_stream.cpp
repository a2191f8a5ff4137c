/*
 * Serves a file's bytes from a 4 MiB buffer that is topped up from an open fork, and reports
 * progress to a panel as bytes go out. Data flows from the fork into the buffer in primeDataBuffer
 * and from there to the caller in read, which then lets reportProgress decide whether the panel
 * needs telling. A cancel travels the other way: the panel or doCancel sets a flag, and the next
 * read throws on it. Reads return 0 until open succeeds, and close gives back the fork, the buffer
 * and the panel.
 */
#include "pane/model/vl_input_stream.h"

#include <chrono>
#include <cstring>

#include "filemanager/core/file_manager.h"
#include "filemanager/ops/display_names.h"
#include "filemanager/ops/file_io.h"
#include "filemanager/ops/item_attributes.h"

namespace {
constexpr int32_t kReadOnly = 1;
constexpr uint16_t kFromMark = 0;
constexpr uint16_t kFromStart = 1;
constexpr int32_t kEndOfFile = -39;
constexpr double kQuietSeconds = 1.5;
constexpr double kLateShowSeconds = 10.0;

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

std::shared_ptr<VLInputStream> VLInputStream::inputStreamWithFileAtPath(const std::string& path,
                                                                         std::shared_ptr<VLFileManager> fm) {
  return std::make_shared<VLInputStream>(path, std::move(fm));
}

VLInputStream::VLInputStream(std::string path, std::shared_ptr<VLFileManager> fm)
    : path_(std::move(path)), fm_(fm ? std::move(fm) : VLFileManager::sharedFileManager()), clock_(steadySeconds) {}

VLInputStream::~VLInputStream() { close(); }

// The cancel flag is cleared even when the stream is already open, while the byte count and buffer
// are reset only by a real opening. Without attributes the size counts as 0, so progress then
// reads 100 %.
bool VLInputStream::open() {
  feedbackAbort_ = false;
  if (open_) return true;
  auto attributes = ha::ops::fileAttributesAtPath(*fm_, fm_->store(), path_, false).value;
  fileSize_ = attributes ? attributes->metadata.status.size : 0;
  dataRead_ = 0;
  ioRef_ = ha::ops::openForkInFileAtPath(*fm_, fm_->store(), path_, "data", kReadOnly).value;
  if (ioRef_ == 0) return false;
  buffer_.assign(kBufferSize, 0);
  offset_ = length_ = 0;
  open_ = true;
  return true;
}

// Unread bytes move to the front before the free tail is filled. With offset 3 MiB and length 4
// MiB, 1 MiB moves down and up to 3 MiB is requested. An end-of-file code still counts as success
// if bytes came with it; no bytes gives false, which ends the loop in read.
bool VLInputStream::primeDataBuffer() {
  if (!open_ || ioRef_ == 0) return false;
  if (offset_ != 0 && length_ != 0) {
    std::memmove(buffer_.data(), buffer_.data() + offset_, length_ - offset_);
    length_ -= offset_;
    offset_ = 0;
  }
  if (length_ == buffer_.size()) return true;
  auto r = ha::ops::readFileIO(*fm_, fm_->store(), ioRef_, 0, kFromMark, buffer_.size() - length_);
  const int32_t code = r.leaves.value();
  if (code != 0 && code != kEndOfFile) return false;
  if (!r.value.empty()) std::memcpy(buffer_.data() + length_, r.value.data(), r.value.size());
  length_ += uint32_t(r.value.size());
  return !r.value.empty();
}

uint32_t VLInputStream::read(uint8_t* destination, uint32_t count) {
  if (corrupt_) return 0;
  if (feedbackAbort_) {
    // Ends the panel before throwing. The cancel flag stays set, so later reads throw too until
    // open or enabling feedback clears it.
    setFeedbackEnabled(false);
    auto name = ha::ops::displayNameAtPath(*fm_, fm_->store(), path_).value.text;
    throw AbortException("User aborted loading of file: " + name);
  }
  if (!open_) return 0;
  // The result can be ignored, since the loop primes again when the buffer runs dry. A 6 MiB
  // request on an empty buffer takes 4 MiB, primes, then takes 2 MiB.
  if (length_ - offset_ < count) primeDataBuffer();
  uint32_t copied = 0;
  while (copied < count) {
    const uint32_t held = length_ - offset_;
    if (held == 0) {
      if (!primeDataBuffer()) break;
      continue;
    }
    const uint32_t take = std::min(held, count - copied);
    std::memcpy(destination + copied, buffer_.data() + offset_, take);
    offset_ += take;
    copied += take;
  }
  dataRead_ += copied;
  if (showFeedback_) reportProgress();
  return copied;
}

void VLInputStream::reportProgress() {
  // An empty file is wholly read: 100 %, never a division by zero.
  const int percent = fileSize_ == 0 ? 100 : int(dataRead_ * 100 / fileSize_);
  if (percent == percent_) return;
  percent_ = percent;
  const double elapsed = feedbackStart_ ? clock_() - *feedbackStart_ : 0;
  if (elapsed < kQuietSeconds) return;
  // Between 1.5 and 10 seconds a hidden panel appears only below 50 %: at 60 % after 3 seconds it
  // stays hidden. Past 10 seconds, or once visible, each new percentage is passed on.
  if (!feedbackVisible_ && !(percent < 50 || elapsed > kLateShowSeconds)) return;
  updateFeedbackWindow();
}

void VLInputStream::updateFeedbackWindow() {
  if (!panel_) {
    if (!panelFactory_) return;
    panel_ = panelFactory_();
    if (!panel_) return;
  }
  if (!panelBegun_) {
    panel_->begin(ha::ops::displayNameAtPath(*fm_, fm_->store(), path_).value.text);
    panelBegun_ = true;
  }
  feedbackVisible_ = true;
  panel_->setPercent(percent_);
  if (panel_->cancelled()) feedbackAbort_ = true;
}

void VLInputStream::doCancel() { feedbackAbort_ = true; }

bool VLInputStream::setStreamOffset(int64_t offset) {
  if (!open_ || ioRef_ == 0) return false;
  if (ha::ops::setFileIOPosition(*fm_, fm_->store(), ioRef_, offset, kFromStart).value != 0) return false;
  // Buffered bytes belong to the old position, so they are dropped, but only once the fork has
  // moved; after a failed move they remain readable.
  offset_ = length_ = 0;
  return true;
}

void VLInputStream::close() {
  setFeedbackEnabled(false);
  // The stream only read: a close that fails loses nothing.
  if (ioRef_ != 0) (void)ha::ops::closeFileIO(*fm_, fm_->store(), ioRef_);
  ioRef_ = 0;
  buffer_.clear();
  buffer_.shrink_to_fit();
  offset_ = length_ = 0;
  open_ = false;
}

void VLInputStream::setFeedbackEnabled(bool on) {
  showFeedback_ = on;
  percent_ = 0;
  feedbackVisible_ = false;
  if (on) {
    feedbackStart_ = clock_();
    feedbackAbort_ = false;
    return;
  }
  // A panel that was made but never begun is not told to end.
  if (panel_ && panelBegun_) panel_->end();
  panel_.reset();
  panelBegun_ = false;
  feedbackStart_.reset();
}
