// The agent's parts made and wired in order, and let go in the order halvo_agent.h states.
#include "agent/halvo_agent.h"

#include "agent/agent_login.h"
#include "agent/agent_network_services.h"
#include "agent/request_router.h"
#include "platform/bundle.h"

HalvoAgent::HalvoAgent(Options options)
    : options_(std::move(options)),
      bundle_(ha::Bundle::main()),
      status_(std::make_unique<ha::AgentStatusQueue>(std::move(options_.statusSink))),
      books_(bundle_, *status_, options_.sleepReleaseDelaySeconds) {}

HalvoAgent::~HalvoAgent() {
  // The server's command threads end here, while every part they call exists.
  lifecycle_->stop();
  // The sink's writer builds summaries from the parts' fields: it goes while they exist.
  status_.reset();
}

std::unique_ptr<HalvoAgent> HalvoAgent::initWithApprovedApplication(std::optional<std::string> approvedAppPath,
                                                                    std::optional<std::string> clientID,
                                                                    Options options) {
  std::unique_ptr<HalvoAgent> agent(new HalvoAgent(std::move(options)));
  agent->initialize(std::move(approvedAppPath), std::move(clientID));
  if (!agent->runningServer()) return nullptr;
  return agent;
}

void HalvoAgent::initialize(std::optional<std::string> approvedAppPath, std::optional<std::string> clientID) {
  lifecycle_ = std::make_unique<ha::AgentLifecycle>(bundle_, *status_, books_, options_.consoleLogOnStderr);
  lifecycle_->readSettings(std::move(approvedAppPath), std::move(clientID));
  ha::Preferences& preferences = lifecycle_->preferences();
  router_ = std::make_unique<ha::RequestRouter>(bundle_, preferences, books_, *status_);
  network_ = std::make_unique<ha::AgentNetworkServices>(preferences, lifecycle_->tunables(), *status_,
                                                        [this] { lifecycle_->queueStatusWrite(); });
  login_ =
      std::make_unique<ha::AgentLogin>(bundle_, lifecycle_->preferenceDomain(), preferences, lifecycle_->tunables(),
                                       books_, *status_, options_.loginBackoffSleeper, options_.loginBackoffClock,
                                       [this](ha::FileManagerSettings& s) { lifecycle_->sessionSettingsInto(s); });
  attachStatusSink();
  lifecycle_->start({*this, *router_, *network_, *login_});
}
