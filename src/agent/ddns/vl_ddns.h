#pragma once
// Common base of the dynamic-DNS classes: the status of the last operation.
namespace ha {

class VLDDNS {
 public:
  virtual ~VLDDNS() = default;
  int lastError() const { return lastError_; }
  void setLastError(int code) { lastError_ = code; }

 private:
  int lastError_ = 0;
};

}  // namespace ha
