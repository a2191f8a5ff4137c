#pragma once
// What a command server is configured with: read by its listener and every session on any
// thread (atomics), copied from the listener into each connection it accepts. The setters
// with side effects (the idle limit wakes a lingering session; reclaim stays off on a
// Unix-domain socket) are the server's own.
#include <atomic>

#include "net/datagram_header.h"

namespace ha {

class CommandServerSettings {
 public:
  float listenerFrequency() const { return listenerFrequency_.load(); }
  void setListenerFrequency(float hertz) { listenerFrequency_.store(hertz); }
  // Idle limit of a session, length of the reclaim linger and the stop deadline; 0 or less
  // disables the idle limit and the linger.
  float clientDeathTimeout() const { return clientDeathTimeout_.load(); }
  SerializationMode serializedDataMode() const { return serializedDataMode_.load(); }
  void setSerializedDataMode(SerializationMode mode) { serializedDataMode_.store(mode); }
  CompressionMode resultCompressionMode() const { return resultCompressionMode_.load(); }
  void setResultCompressionMode(CompressionMode mode) { resultCompressionMode_.store(mode); }
  bool requireEncryption() const { return requireEncryption_.load(); }
  void setRequireEncryption(bool value) { requireEncryption_.store(value); }
  bool requireAuthentication() const { return requireAuthentication_.load(); }
  void setRequireAuthentication(bool value) { requireAuthentication_.store(value); }
  bool allowsUnencryptedLogin() const { return allowsUnencryptedLogin_.load(); }
  void setAllowsUnencryptedLogin(bool value) { allowsUnencryptedLogin_.store(value); }
  bool allowsReclaimedSessions() const { return allowsReclaimedSessions_.load(); }
  bool exitsOnStopServerTimeout() const { return exitsOnStopServerTimeout_.load(); }
  void setExitsOnStopServerTimeout(bool value) { exitsOnStopServerTimeout_.store(value); }

 protected:
  CommandServerSettings() = default;
  CommandServerSettings(const CommandServerSettings& source)
      : clientDeathTimeout_(source.clientDeathTimeout_.load()),
        allowsReclaimedSessions_(source.allowsReclaimedSessions_.load()),
        listenerFrequency_(source.listenerFrequency_.load()),
        serializedDataMode_(source.serializedDataMode_.load()),
        resultCompressionMode_(source.resultCompressionMode_.load()),
        requireEncryption_(source.requireEncryption_.load()),
        requireAuthentication_(source.requireAuthentication_.load()),
        allowsUnencryptedLogin_(source.allowsUnencryptedLogin_.load()),
        exitsOnStopServerTimeout_(source.exitsOnStopServerTimeout_.load()) {}
  CommandServerSettings& operator=(const CommandServerSettings&) = delete;

  std::atomic<float> clientDeathTimeout_{180.0f};
  std::atomic<bool> allowsReclaimedSessions_{false};

 private:
  std::atomic<float> listenerFrequency_{100.0f};
  std::atomic<SerializationMode> serializedDataMode_{SerializationMode::Archive};
  std::atomic<CompressionMode> resultCompressionMode_{CompressionMode::None};
  std::atomic<bool> requireEncryption_{false};
  std::atomic<bool> requireAuthentication_{false};
  std::atomic<bool> allowsUnencryptedLogin_{false};
  std::atomic<bool> exitsOnStopServerTimeout_{true};
};

}  // namespace ha
