#pragma once
// A stand-in for the helper tool: serves tasks 5 to 7 on the preference domains of one
// folder as the tool would, or fails as told (refusal, the tool's error marker, no tool,
// no reply), for every request or only for the reads of some keys.
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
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

// Serves tasks 5 to 7 on the domains of one folder as the helper tool would, or fails as told.
class FakeTool : public SecureToolRunner {
 public:
  enum class Mode { Serve, Deny, Marker, NoTool, NoReply, DenyReads };
  explicit FakeTool(std::string folder) : folder_(std::move(folder)) {}

  std::optional<Value> performCommandAuthenticated(const Value& task, bool) override {
    // The store is used by one thread at a time: a test that reads it while the window's
    // writes are on their way would corrupt `requests`; it is told instead.
    std::unique_lock<std::mutex> serving(serving_, std::try_to_lock);
    if (!serving.owns_lock()) {
      overlapped = true;
      serving.lock();
    }
    requests.push_back(task);
    const int64_t number = task.find(kHelperTaskKey)->intValue();
    if ((number == 1 || number == 2) && mode == Mode::Serve) {
      // Loading or unloading the agent's job: the test decides what follows.
      Value reply = Value::dictionary();
      if (jobFailure) {
        reply.set(kHelperReturnStringKey, Value(*jobFailure));
        return reply;
      }
      if (onJob) {
        if (runJobsOn) {
          serving.unlock();  // Qt's thread may run the tool meanwhile
          runJobsOn([&] { onJob(int(number)); });
        } else
          onJob(int(number));
      }
      reply.set(kHelperReturnStringKey, Value(kHelperTaskSuccessful));
      return reply;
    }
    const bool write = number == 6;
    if (onSettingsRequest) onSettingsRequest(int(number));
    if (mode == Mode::Deny || (mode == Mode::DenyReads && !write)) {
      Value reply = Value::dictionary();
      reply.set(kMoreSecErrorNumberKey, Value(int32_t(kHelperAuthorizationDenied)));
      return reply;
    }
    if (mode == Mode::Marker || !isValidHelperRequest(task)) return helperCallerRefusal();
    if (mode == Mode::NoTool) return std::nullopt;
    if (mode == Mode::NoReply) return Value::dictionary();
    PreferenceDomain domain(task.find(kHelperApplicationIDKey)->stringValue(), folder_);
    if (number == 7) {
      // Every value at once: an older tool refuses the task; a failing key fails it whole.
      if (!readsEveryValue) return helperCallerRefusal();
      if (!failingReads.empty()) return std::nullopt;
      Value reply = Value::dictionary();
      reply.set(kHelperReturnStringKey, Value(kHelperTaskSuccessful));
      reply.set(kHelperValuesKey, Value::dictionary(domain.copyAll()));
      return reply;
    }
    if (!write && failingReads.count(task.find(kHelperPrefKeyKey)->stringValue())) return std::nullopt;
    const std::string& key = task.find(kHelperPrefKeyKey)->stringValue();
    Value reply = Value::dictionary();
    reply.set(kHelperReturnStringKey, Value(kHelperTaskSuccessful));
    if (!write) {
      if (auto value = domain.copyValue(key)) reply.set(key, *value);
    } else {
      const Value* value = task.find(kHelperValueKey);
      // A write that did not happen gets no reply, as from a tool that failed.
      if (!domain.setValue(key, value ? std::optional<Value>(*value) : std::nullopt)) return std::nullopt;
    }
    return reply;
  }

  size_t jobRequests(int task) const {
    return size_t(std::count_if(requests.begin(), requests.end(),
                                [task](const Value& r) { return r.find(kHelperTaskKey)->intValue() == task; }));
  }

  // Tool runs that read settings: one key (task 5) or all of them (task 7).
  size_t reads() const {
    return size_t(std::count_if(requests.begin(), requests.end(), [](const Value& r) {
      const int64_t task = r.find(kHelperTaskKey)->intValue();
      return task == 5 || task == 7;
    }));
  }

  size_t writes() const {
    return size_t(std::count_if(requests.begin(), requests.end(),
                                [](const Value& r) { return r.find(kHelperTaskKey)->intValue() == 6; }));
  }

  Mode mode = Mode::Serve;
  std::set<std::string> failingReads;  // keys whose reads get no reply
  bool readsEveryValue = true;          // false: refuses task 7, as a tool without it would
  std::function<void(int task)> onJob;  // tasks 1 and 2, answered as done
  // Where onJob runs: the switch runs the tool on a thread of its own, the tests' onJob
  // moves the window's stand-ins on Qt's thread. Not set: where the tool runs.
  std::function<void(const std::function<void()>&)> runJobsOn;
  // Before each read or write of the settings (tasks 5 to 7), where the tool runs.
  std::function<void(int task)> onSettingsRequest;
  std::optional<std::string> jobFailure;  // tasks 1 and 2 answered with this return string instead
  std::vector<Value> requests;
  std::atomic<bool> overlapped = false;  // two threads ran the tool at once

 private:
  std::string folder_;
  std::mutex serving_;
};

}  // namespace ha::test
