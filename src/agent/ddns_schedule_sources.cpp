/*
 * Builds the three calls the schedule draws on: the update, the stored account and the host name.
 * The last two read the preferences at the moment they are called, so `preferences` must outlive
 * the returned sources.
 */
#include "agent/ddns_schedule_sources.h"

#include "agent/ddns_account.h"
#include "agent/preferences.h"
#include "base/console_log.h"

namespace ha {

DDNSSchedule::Sources agentDDNSSources(Preferences& preferences, uint16_t tag, RunLoop& loop,
                                       VLDDNSUpdater::HostLookup lookup) {
  DDNSSchedule::Sources sources;
  std::shared_ptr<VLDDNSUpdater> updater = makeDDNSUpdater(tag, loop);
  if (updater) {
    if (lookup) updater->setHostLookup(std::move(lookup));
    // The lambda shares ownership of the updater, which therefore lives as long as some copy of
    // the sources does.
    sources.update = [updater](const std::string& host, const std::string& user, const std::string& password) {
      return updater->sendUpdateForHostName(host, user, password, false);
    };
  } else {
    logError("Unknown dynamic DNS service %d; its updates will fail.", int(tag));
  }
  sources.account = [&preferences]() -> std::optional<DDNSSchedule::Account> {
    auto account = preferenceDynamicDNSAccount(preferences);
    if (!account) return std::nullopt;
    return DDNSSchedule::Account{std::move(account->userName), std::move(account->password)};
  };
  sources.hostName = [&preferences] { return preferences.preferenceDynamicDNSHostName(); };
  return sources;
}

}  // namespace ha
