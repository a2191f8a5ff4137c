#pragma once
// The agent's capability record: what a client learns at login and from "PING" about
// this agent. The facts come from the agent's settings, bundle and machine; the record
// itself is fixed here, key by key and with the number type each key carries, because
// clients test the types as well as the values.
#include <cstdint>
#include <string>
#include <vector>

#include "base/value.h"

namespace ha {

struct IntrospectionFacts {
  std::string versionString = "?";  // the bundle's short version
  bool requireSecureConnections = false;
  int32_t commandBufferSize = 0x18000000;
  std::vector<std::string> macAddresses;  // empty: reported as ["?"]
  int32_t platform = 0;                   // 1 on a server edition of the client's platform
  std::string agentID;
  std::string osVersionString;
  uint32_t osVersion = 0;  // packed as the client's platform packs it
  std::vector<std::string> discreteTasks;
  int32_t carbonEmulationLevel = 1;
};

// Packed system versions above this one (10.13 and later) have the newer file-system
// operations and their encoding.
inline constexpr uint32_t kLastVersionWithoutAPOps = 4303;

Value introspectionRecordWithFacts(const IntrospectionFacts& facts);

}  // namespace ha
