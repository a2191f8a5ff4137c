#pragma once
// A front end with the last error of one command session beside it, as the agent keeps one
// for each connection: the tests run commands and read the code a reply would carry.
#include "frontend/core_file_manager.h"
#include "frontend/last_error_rule.h"

namespace ha::test {

class SessionFrontEnd : public VLCoreFileManager {
 public:
  // The reply object; lastError() is the reply's code.
  Value executeSerializedCommand(int32_t code, const Value& arguments) {
    CommandReply reply = VLCoreFileManager::executeSerializedCommand(code, arguments, lastError_);
    lastError_ = *reply.code;
    return reply.value;
  }
  Value executeCommandRow(const CommandRow& row, const Value& arguments) {
    CommandReply reply = VLCoreFileManager::executeCommandRow(row, arguments, lastError_);
    lastError_ = lastErrorAfter(row.code, lastError_, reply.code, reply.value);
    return reply.value;
  }
  int32_t lastError() const { return lastError_; }
  void setLastError(int32_t code) { lastError_ = code; }

 private:
  int32_t lastError_ = 0;
};

}  // namespace ha::test
