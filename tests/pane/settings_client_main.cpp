// The settings application's core as a real process for tests, run as an ordinary user:
// the shared secure-tool client over the installed helper tool, and the settings store
// over it. Usage: settings-client OUT GO COMMAND [ARGS]
//   store-login USER PASSWORD PORT   stores the login and a fixed port, reads them back
//   perform TASKFILE [TIMES]          the task through the client with its lock, TIMES times
//   update-status                     unlocks, then asks again every 0.1 s until locked
// GO is a FIFO ("-" for none): the process waits for one byte there before the command's
// second step (the task, the repeated asking), so that a test can act on this process.
// OUT receives a property list of what happened.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "base/plist.h"
#include "helper/helper_reply.h"
#include "helper/helper_tool_location.h"
#include "pane/core/pane_settings_store.h"
#include "pane/core/secure_tool_interface.h"

namespace {

using ha::Value;

// Before it blocks on GO, the process leaves GO.waiting, so that a test knows every earlier
// step is done.
bool waitForGo(const char* go) {
  if (std::strcmp(go, "-") == 0) return true;
  if (std::FILE* mark = std::fopen((std::string(go) + ".waiting").c_str(), "w")) std::fclose(mark);
  std::FILE* f = std::fopen(go, "r");
  bool ok = f && std::fgetc(f) != EOF;
  if (f) std::fclose(f);
  return ok;
}

struct Counts : ha::HSASecureToolInterface::Delegate {
  int authorized = 0, deauthorized = 0;
  void didAuthorize(ha::HSASecureToolInterface&) override { ++authorized; }
  void didDeauthorize(ha::HSASecureToolInterface&) override { ++deauthorized; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const char* outPath = argv[1];
  const char* go = argv[2];
  const std::string command = argv[3];
  int lookups = 0, beeps = 0, alerts = 0;
  ha::HSASecureToolInterface::Options options;
  options.findTool = [&lookups](std::string* path) {
    ++lookups;
    return ha::MoreSecCopyHelperToolURLAndCheck(path);
  };
  options.beep = [&beeps] { ++beeps; };
  ha::HSASecureToolInterface client(options);
  Counts counts;
  client.setDelegate(&counts);
  Value out = Value::dictionary();

  if (command == "store-login" && argc == 7) {
    ha::PaneSettingsStore::Options storeOptions;
    storeOptions.beep = [&beeps] { ++beeps; };
    storeOptions.alert = [&alerts](const std::string&, const std::string&) { ++alerts; };
    ha::PaneSettingsStore store(client, storeOptions);
    if (!waitForGo(go)) return 2;
    store.setPreferenceUserName(argv[4]);
    store.setPreferencePassword(argv[5], argv[4]);
    store.setPreferencePortType(1);
    store.setPreferencePort(uint16_t(std::atoi(argv[6])));
    out.set("userName", Value(store.preferenceUserName().value_or("(none)")));
    out.set("port", Value(int32_t(store.preferencePort())));
  } else if (command == "perform" && (argc == 5 || argc == 6)) {
    auto task = ha::readPropertyListFile(argv[4]);
    if (!task || !waitForGo(go)) return 2;
    std::optional<Value> reply;
    for (int n = argc == 6 ? std::atoi(argv[5]) : 1; n > 0; --n) reply = client.performCommandAuthenticated(*task, true);
    if (reply) {
      out.set("reply", *reply);
      out.set("wasAuthorized", Value::boolean(ha::parseHelperReply(reply).outcome != ha::HelperReply::Outcome::NotAuthorized));
    }
  } else if (command == "update-status") {
    out.set("unlockedAtStart", Value::boolean(client.createAuthView().isUnlocked()));
    if (!waitForGo(go)) return 2;
    for (int i = 0; i < 600 && client.isAuthenticated(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      client.createAuthView().updateStatus();
    }
    out.set("unlockedAtEnd", Value::boolean(client.isAuthenticated()));
  } else {
    return 2;
  }
  out.set("toolLookups", Value(int32_t(lookups)));
  out.set("beeps", Value(int32_t(beeps)));
  out.set("alerts", Value(int32_t(alerts)));
  out.set("didAuthorize", Value(int32_t(counts.authorized)));
  out.set("didDeauthorize", Value(int32_t(counts.deauthorized)));
  return ha::writePropertyListFile(outPath, out, ha::PlistFormat::XML) ? 0 : 2;
}
