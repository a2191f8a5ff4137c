#pragma once
// A synchronized section on an object: a recursive lock chosen by the object's identity,
// held for the section's lifetime. Sections on one object exclude each other on different
// threads and nest on one thread; a null object gives no lock.
#include <memory>
#include <mutex>

namespace ha::copy {

class SynchronizedSection {
 public:
  explicit SynchronizedSection(const void* object);
  ~SynchronizedSection();
  SynchronizedSection(const SynchronizedSection&) = delete;
  SynchronizedSection& operator=(const SynchronizedSection&) = delete;

 private:
  const void* object_;
  std::shared_ptr<std::recursive_mutex> mutex_;  // recursive: sections on one object nest on one thread
};

}  // namespace ha::copy
