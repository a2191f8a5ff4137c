#pragma once
// The About tab's summary of the running agent, built from the agent's status file, and
// the rule that decides on each tick of the 1-second timer whether to build it again.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/value.h"

namespace ha {

// The text of a string-table key ("SUMMARY_PORT_FMT" -> "Port: %@").
using PaneTextLookup = std::function<std::string(const char* key)>;

struct StatusSummary {
  std::string text;
  int32_t sessionCount = 0;  // "sessionct"
};

// The summary of a status dictionary, or nothing when it is not a dictionary or "runstat"
// is not true (the window then shows an empty text). Service name, host, the WAN line (only
// with both "WANport" and "WANaddress"; the URL when "DDNSHostName" is there), the LAN
// line (address and port on one line with fewer than two addresses, else the port and the
// numbered addresses) and the active connections.
std::optional<StatusSummary> statusSummaryText(const Value& status, const PaneTextLookup& text);

// "sessionct" of a running agent's status, else 0.
int32_t activeConnectionsIn(const std::optional<Value>& status);

// The timer's rule: a tick rebuilds the summary when the status file's modification date
// changed, and at least on every 30th tick.
class StatusTickRule {
 public:
  enum class Decision {
    Keep,     // leave the shown text as it is
    Rebuild,  // read the file and show a new summary
  };
  // `modificationDate`: nothing when the file is missing or its date cannot be read.
  Decision onTick(std::optional<double> modificationDate);
  int32_t ticksSinceRebuild() const { return count_; }

 private:
  std::optional<double> last_;
  int32_t count_ = 0;
};

}  // namespace ha
