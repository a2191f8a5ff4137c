#pragma once
// What a file manager holds of its change observers: each one can be stopped, and the
// manager keeps a private pool for them. The watching itself belongs to the observer layer.
#include "base/vlb_object.h"

class VLFFileSystemObserver : public VLBObject {
 public:
  // Stops watching; called once more when the owning manager ends is harmless.
  virtual void stop() {}
};

// The observers a manager polls; starts no thread until an observer is added.
class VLFFileSystemObserverPool : public VLBObject {};
