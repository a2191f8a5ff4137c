#pragma once
// The progress delegate of a copy: told how many bytes were copied, asked whether to abort,
// skip the current item or pause. It lives in this process only; a threaded command keeps
// it in its copy state (base/copy_state.h), which no client's key reaches.
#include <cstdint>
#include <string>

#include "base/value.h"

class VLCopyProgressDelegate : public ha::Archivable {
 public:
  // YES asks the caller to consult the three questions below.
  virtual bool completedBlockCopy(uint64_t bytes) = 0;
  virtual bool abortFileCopy() = 0;
  virtual bool skipFileCopy() = 0;
  virtual bool pauseFileCopy() = 0;
  // A copy that starts turns the three answers off; a delegate that decides them itself
  // may ignore this.
  virtual void setSkipFileCopy(bool) {}
  virtual void setPauseFileCopy(bool) {}
  virtual void setAbortFileCopy(bool) {}

  // Never archived: no codec registers this class.
  std::string archiveClassName() const override { return "VLCopyProgressDelegate"; }
  bool isEqualTo(const ha::Archivable& other) const override { return &other == this; }
};
