/*
 * Copies one provider's entry from the property list into a DDNSProvider. The type of each value
 * is checked before use, so a missing or mistyped field stays empty and the load goes on without a
 * log line. Only an unusable table or entry is logged.
 */
#include "agent/ddns/ddns_provider_table.h"

#include "base/console_log.h"
#include "base/plist.h"
#include "platform/system_paths.h"

namespace ha {
namespace {

std::string stringField(const Value& entry, std::string_view key) {
  const Value* v = entry.find(key);
  return v && v->isString() ? v->stringValue() : std::string();
}

}  // namespace

std::string defaultDDNSProviderTablePath() {
  return SystemPaths::get(SystemPath::ResourcesDir) + "/ddns_providers.plist";
}

DDNSProvider loadDDNSProvider(std::string_view name, const std::string& tablePath) {
  DDNSProvider out;
  std::string error;
  auto table = readPropertyListFile(tablePath, &error);
  const Value* entry = table && table->isDictionary() ? table->find(name) : nullptr;
  if (!entry || !entry->isDictionary()) {
    // A string_view need not end in a zero byte, so the name is printed with its length.
    logError("Dynamic DNS: no entry for %.*s in the provider table %s %s", int(name.size()), name.data(),
             tablePath.c_str(), error.c_str());
    return out;
  }
  out.providerID = stringField(*entry, "ProviderID");
  out.serverName = stringField(*entry, "ServerName");
  out.serverPath = stringField(*entry, "ServerPath");
  out.userAgent = stringField(*entry, "UserAgent");
  out.addressCheckScheme = stringField(*entry, "AddressCheckScheme");
  out.addressCheckHost = stringField(*entry, "AddressCheckHost");
  out.addressCheckPath = stringField(*entry, "AddressCheckPath");
  // Items that are not strings are skipped. Without this key the list stays empty, and the FreeDNS
  // updater then accepts no update address.
  if (const Value* hosts = entry->find("UpdateURLHosts"); hosts && hosts->isArray())
    for (const Value& h : hosts->arrayValue())
      if (h.isString()) out.updateURLHosts.push_back(h.stringValue());
  return out;
}

}  // namespace ha
