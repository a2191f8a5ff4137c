// Tasks 5 and 6: one value of a preference domain; task 7: all of its values at once.
#include <grp.h>
#include <unistd.h>

#include "base/console_log.h"
#include "helper/agent_tool_tasks.h"
#include "helper/helper_request.h"
#include "helper/preference_scope.h"
#include "platform/preference_domain.h"

namespace ha {

namespace {

// Another user's folder is written with that user's rights: as root the tool would follow
// whatever the home's owner points there.
class ActingAs {
 public:
  // Without a user nothing changes and ok() is true. With one, ok() must be checked before any
  // file is touched, because a switch can fail halfway.
  explicit ActingAs(const std::optional<UserAccount>& user) {
    if (!user) {
      ok_ = true;
      return;
    }
    // Set before the first change, so the destructor goes back to root even after a partly failed
    // switch.
    active_ = true;
    int count = 64;
    std::vector<gid_t> groups(64);
    // When the list is too short the call fails and leaves the needed size in count: for 70 groups
    // it becomes 70, the vector grows to that, and the second call fills it.
    if (getgrouplist(user->name.c_str(), user->gid, groups.data(), &count) < 0) {
      groups.resize(size_t(count));
      getgrouplist(user->name.c_str(), user->gid, groups.data(), &count);
    }
    groups.resize(size_t(std::max(count, 0)));
    // The user comes last, since changing the groups needs root's rights. Only the effective IDs
    // change, which leaves the real and saved ones for the way back.
    ok_ = setgroups(groups.size(), groups.data()) == 0 && setresgid(gid_t(-1), user->gid, gid_t(-1)) == 0 &&
          setresuid(uid_t(-1), user->uid, uid_t(-1)) == 0;
  }
  // Undoes the switch in the opposite order, because the group calls need root again. The
  // supplementary list ends up empty, not as it was before.
  ~ActingAs() {
    if (!active_) return;
    // Back to root; a tool that cannot come back must not go on.
    if (setresuid(uid_t(-1), 0, uid_t(-1)) != 0 || setresgid(gid_t(-1), 0, gid_t(-1)) != 0 ||
        setgroups(0, nullptr) != 0)
      _exit(4);
  }
  bool ok() const { return ok_; }

 private:
  bool active_ = false;
  bool ok_ = false;
};

Value preferenceReply(const char* text) {
  Value result = Value::dictionary();
  result.set(kHelperReturnStringKey, Value(std::string(text)));
  return result;
}

}  // namespace

Value performPreferenceTask(const Value& request) {
  const HelperTask task = helperTaskOf(request);
  const bool write = task == HelperTask::WriteValue;
  std::string why;
  auto scope = preferenceScope(request.find(kHelperUserNameKey)->stringValue(),
                               request.find(kHelperHostNameKey)->stringValue(), &why);
  if (!scope) {
    logError("Helper tool: %s", why.c_str());
    return preferenceReply(kHelperErrorMarker);
  }
  // Declared before the domain, so the user's rights hold from the domain's construction until
  // after its destruction.
  ActingAs actingAs(scope->owner);
  if (!actingAs.ok()) {
    // The owner can be dereferenced here, as ok() is false only when there was a user to switch
    // to.
    logError("Helper tool: cannot take the rights of user %s", scope->owner->name.c_str());
    return preferenceReply(kHelperErrorMarker);
  }
  PreferenceDomain domain(request.find(kHelperApplicationIDKey)->stringValue(), scope->folder);
  if (task == HelperTask::ReadDomain) {
    Value result = preferenceReply(kHelperTaskSuccessful);
    result.set(kHelperValuesKey, Value::dictionary(domain.copyAll()));
    return result;
  }
  const std::string& key = request.find(kHelperPrefKeyKey)->stringValue();
  if (!write) {
    Value result = preferenceReply(kHelperTaskSuccessful);
    // A key without a value still answers success; the reply then has no entry for it.
    if (auto value = domain.copyValue(key)) result.set(key, *value);
    return result;
  }
  // An absent value is a valid request and reaches setValue as nullopt.
  const Value* value = request.find(kHelperValueKey);
  if (!domain.setValue(key, value ? std::optional<Value>(*value) : std::nullopt, &why)) {
    logError("Helper tool: cannot write %s: %s", domain.path().c_str(), why.c_str());
    return preferenceReply(kHelperErrorMarker);
  }
  return preferenceReply(kHelperTaskSuccessful);
}

}  // namespace ha
