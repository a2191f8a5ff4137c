/*
 * Turns the agent's status dictionary into display text and a session count, and decides on each
 * tick whether to do so again. Both readers of the dictionary pass agentRuns first, which also
 * makes sure it is a dictionary before they call find on it. A missing value leaves an empty text
 * or a 0 in its line and does not stop the summary.
 */
#include "pane/core/status_summary.h"

#include "platform/bundle.h"

namespace ha {

namespace {

const char* const kLineBreak = "\n";

std::string summaryTextOf(const Value* value) {
  if (!value) return {};
  if (value->isString()) return value->stringValue();
  if (value->isNumber()) return std::to_string(value->longLongValue());
  return value->describe();
}

std::string summaryIntegerOf(const Value* value) { return std::to_string(value ? value->intValue() : 0); }

bool agentRuns(const Value& status) {
  const Value* run = status.isDictionary() ? status.find("runstat") : nullptr;
  return run && run->boolValue();
}

}  // namespace

std::optional<StatusSummary> statusSummaryText(const Value& status, const PaneTextLookup& text) {
  if (!agentRuns(status)) return std::nullopt;
  auto fill = [&](const char* key, std::vector<std::string> arguments) {
    return fillPlaceholders(text(key), arguments);
  };
  StatusSummary summary;
  std::string& out = summary.text;
  out += fill("SUMMARY_SERVICE_NAME_FMT", {summaryTextOf(status.find("svcname"))}) + kLineBreak;
  out += fill("SUMMARY_RUNNING_FMT", {summaryTextOf(status.find("host"))}) + kLineBreak;
  const Value* wanPort = status.find("WANport");
  const Value* wanAddress = status.find("WANaddress");
  if (wanPort && wanAddress) {
    out += text("SUMMARY_WAN_DETAILS_TITLE") + "   " + fill("SUMMARY_ADDRESS_FMT", {summaryTextOf(wanAddress)}) +
           "   " + fill("SUMMARY_PORT_FMT", {summaryIntegerOf(wanPort)});
    if (const Value* ddns = status.find("DDNSHostName")) out += "   " + fill("SUMMARY_URL_FMT", {summaryTextOf(ddns)});
    out += kLineBreak;
  }
  out += text("SUMMARY_LAN_DETAILS_TITLE") + "   ";
  const Value* all = status.find("alladdr");
  // Anything but an array counts as no addresses. A single entry also takes the short form, which
  // shows primeaddr and not that entry; two entries give the port and then lines numbered 1 and 2.
  const size_t addresses = all && all->isArray() ? all->count() : 0;
  if (addresses < 2) {
    out += fill("SUMMARY_ADDRESS_FMT", {summaryTextOf(status.find("primeaddr"))}) + "  " +
           fill("SUMMARY_PORT_FMT", {summaryIntegerOf(status.find("port"))}) + kLineBreak;
  } else {
    out += fill("SUMMARY_PORT_FMT", {summaryTextOf(status.find("port"))}) + kLineBreak;
    for (size_t i = 0; i < addresses; ++i)
      out += fill("SUMMARY_ADDRESS_ENUM_FMT", {std::to_string(i + 1), summaryTextOf(&all->arrayValue()[i])}) +
             kLineBreak;
  }
  const Value* sessions = status.find("sessionct");
  summary.sessionCount = sessions ? sessions->intValue() : 0;
  out += kLineBreak;
  out += fill("SUMMARY_ACTIVE_CONNECTIONS_FMT", {summaryIntegerOf(sessions)}) + kLineBreak;
  return summary;
}

int32_t activeConnectionsIn(const std::optional<Value>& status) {
  if (!status || !agentRuns(*status)) return 0;
  const Value* sessions = status->find("sessionct");
  return sessions ? sessions->intValue() : 0;
}

StatusTickRule::Decision StatusTickRule::onTick(std::optional<double> modificationDate) {
  // Without a date the tick is not counted and last_ stays, so the shown text outlives a missing
  // file.
  if (!modificationDate) return Decision::Keep;
  // After a rebuild count_ is 0, so the next 29 dated ticks see 0 to 28 and keep an unchanged
  // text; the 30th sees 29 and rebuilds. The very first has no last_ and rebuilds at once.
  const int32_t before = count_++;
  if (before <= 28 && last_ && *last_ == *modificationDate) return Decision::Keep;
  last_ = modificationDate;
  count_ = 0;
  return Decision::Rebuild;
}

}  // namespace ha
