#pragma once
// Network interfaces as sysfs describes them (the SysClassNet folder of SystemPaths).
#include <string>
#include <vector>

#include "base/value.h"

namespace ha {

struct NetInterface {
  std::string name;
  int ifindex = 0;
  int type = 0;            // ARPHRD_*: 1 Ethernet (also Wi-Fi), 772 loopback
  bool hasDevice = false;  // a `device` link: backed by hardware, not virtual
  int addrAssignType = 0;  // 0 permanent, 1 random, 2 stolen, 3 set by user space
  Bytes address;           // hardware address, empty when the interface has none

  bool isPhysicalEthernet() const { return type == 1 && hasDevice; }
  bool hasRandomAddress() const { return addrAssignType == 1; }
};

// Every interface with a readable ifindex, in ifindex order; empty when the folder is
// missing or unreadable.
std::vector<NetInterface> readNetInterfaces();

}  // namespace ha
