#pragma once
// A stand-in for the helper tool: serves tasks 5 and 6 on the preference domains of one
// folder as the tool would, or fails as told (refusal, the tool's error marker, no tool,
// no reply), for every request or only for the reads of some keys.
#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper/dictionary_io.h"
#include "helper/helper_errors.h"
#include "helper/helper_request.h"
#include "pane/core/secure_tool_runner.h"
#include "platform/preference_domain.h"

namespace ha::test {

// Serves tasks 5 and 6 on the domains of one folder as the helper tool would, or fails as told.
class FakeTool : public SecureToolRunner {
 public:
  enum class Mode { Serve, Deny, Marker, NoTool, NoReply, DenyReads };
  explicit FakeTool(std::string folder) : folder_(std::move(folder)) {}

  std::optional<Value> performCommandAuthenticated(const Value& task, bool) override {
    requests.push_back(task);
    const int64_t number = task.find(kHelperTaskKey)->intValue();
    if ((number == 1 || number == 2) && mode == Mode::Serve) {
      // Loading or unloading the agent's job: the test decides what follows.
      Value reply = Value::dictionary();
      if (jobFailure) {
        reply.set(kHelperReturnStringKey, Value(*jobFailure));
        return reply;
      }
      if (onJob) onJob(int(number));
      reply.set(kHelperReturnStringKey, Value(kHelperTaskSuccessful));
      return reply;
    }
    const bool write = number == 6;
    if (mode == Mode::Deny || (mode == Mode::DenyReads && !write)) {
      Value reply = Value::dictionary();
      reply.set(kMoreSecErrorNumberKey, Value(int32_t(kHelperAuthorizationDenied)));
      return reply;
    }
    if (mode == Mode::Marker || !isValidHelperRequest(task)) return helperCallerRefusal();
    if (mode == Mode::NoTool) return std::nullopt;
    if (mode == Mode::NoReply) return Value::dictionary();
    if (!write && failingReads.count(task.find(kHelperPrefKeyKey)->stringValue())) return std::nullopt;
    PreferenceDomain domain(task.find(kHelperApplicationIDKey)->stringValue(), folder_);
    const std::string& key = task.find(kHelperPrefKeyKey)->stringValue();
    Value reply = Value::dictionary();
    reply.set(kHelperReturnStringKey, Value(kHelperTaskSuccessful));
    if (!write) {
      if (auto value = domain.copyValue(key)) reply.set(key, *value);
    } else {
      const Value* value = task.find(kHelperValueKey);
      domain.setValue(key, value ? std::optional<Value>(*value) : std::nullopt);
    }
    return reply;
  }

  size_t jobRequests(int task) const {
    return size_t(std::count_if(requests.begin(), requests.end(),
                                [task](const Value& r) { return r.find(kHelperTaskKey)->intValue() == task; }));
  }

  size_t writes() const {
    return size_t(std::count_if(requests.begin(), requests.end(),
                                [](const Value& r) { return r.find(kHelperTaskKey)->intValue() == 6; }));
  }

  Mode mode = Mode::Serve;
  std::set<std::string> failingReads;  // keys whose reads get no reply
  std::function<void(int task)> onJob;  // tasks 1 and 2, answered as done
  std::optional<std::string> jobFailure;  // tasks 1 and 2 answered with this return string instead
  std::vector<Value> requests;

 private:
  std::string folder_;
};

}  // namespace ha::test
