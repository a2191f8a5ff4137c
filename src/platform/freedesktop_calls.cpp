#include "platform/freedesktop_calls.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <atomic>

#include "base/console_log.h"

namespace ha {
namespace {

// logind answers in milliseconds; a hung bus must not stall a session start for long.
constexpr uint64_t kCallTimeoutUsec = 2'000'000;

struct BusCall {
  sd_bus* bus = nullptr;
  sd_bus_message* request = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusCall() {
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(request);
    sd_bus_flush_close_unref(bus);
  }
};

}  // namespace

int takeInhibitorLock(const char* what, const char* who, const char* why) {
  BusCall c;
  int r = sd_bus_open_system(&c.bus);
  if (r >= 0)
    r = sd_bus_message_new_method_call(c.bus, &c.request, "org.freedesktop.login1", "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", "Inhibit");
  if (r >= 0) r = sd_bus_message_append(c.request, "ssss", what, who, why, "block");
  if (r >= 0) r = sd_bus_call(c.bus, c.request, kCallTimeoutUsec, &c.error, &c.reply);
  int borrowed = -1;
  if (r >= 0) r = sd_bus_message_read(c.reply, "h", &borrowed);
  if (r < 0) {
    // Machines without logind refuse every time: say so once, not at every session. Without
    // a system bus or logind on it that is how the machine is (a note); logind refusing is
    // an error.
    static std::atomic<bool> logged{false};
    const bool noLogind = !sd_bus_error_is_set(&c.error) ||
                          sd_bus_error_has_name(&c.error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                          sd_bus_error_has_name(&c.error, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
    const char* reason = c.error.message ? c.error.message : "bus not reachable";
    if (!logged.exchange(true)) {
      if (noLogind)
        logf("No %s inhibitor lock: logind is not running (%s).", what, reason);
      else
        logError("No %s inhibitor lock from logind: %s", what, reason);
    }
    return -1;
  }
  return fcntl(borrowed, F_DUPFD_CLOEXEC, 3);  // the reply owns its descriptor
}

void showItemPropertiesInFileManager(const std::string& fileUri) {
  BusCall c;
  const char* uris[] = {fileUri.c_str(), nullptr};
  int r = sd_bus_open_user(&c.bus);
  if (r >= 0)
    r = sd_bus_message_new_method_call(c.bus, &c.request, "org.freedesktop.FileManager1",
                                       "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                       "ShowItemProperties");
  if (r >= 0) r = sd_bus_message_append_strv(c.request, const_cast<char**>(uris));
  if (r >= 0) r = sd_bus_message_append(c.request, "s", "");
  if (r >= 0) r = sd_bus_message_set_expect_reply(c.request, 0);
  if (r >= 0) sd_bus_send(c.bus, c.request, nullptr);
}

}  // namespace ha
