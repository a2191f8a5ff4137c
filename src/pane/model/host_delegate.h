#pragma once
// What the host application that embeds the volume model answers it: tuning numbers under
// private property keys ("VolumeSpecForceCaseTest", "UseCarbonWithAFP", ...) and how a
// percentage is shown. The host installs its delegate once; without one, or for a key the
// delegate does not know, a property reads as 0 / NO and a percentage as "%.1f".
#include <memory>
#include <optional>
#include <string>

#include "base/value.h"

namespace ha::pane {

class HostDelegate {
 public:
  virtual ~HostDelegate() = default;
  // A number, or nothing for a key the host does not set.
  virtual std::optional<Value> getPrivatePropertyForKey(const std::string& key) { (void)key; return std::nullopt; }
  virtual std::optional<std::string> oneDigitFloatString(double value) { (void)value; return std::nullopt; }
};

// The host's delegate (none: the defaults). Replacing it is safe at any time.
void setHostDelegate(std::shared_ptr<HostDelegate> delegate);
std::shared_ptr<HostDelegate> hostDelegate();

// The property as a number and as a flag: 0 / NO when absent.
double hostPrivateNumber(const std::string& key);
bool hostPrivateFlag(const std::string& key);
// The delegate's text, else one decimal ("%.1f").
std::string oneDigitFloatString(double value);

}  // namespace ha::pane
