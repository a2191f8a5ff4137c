// Mounting a file-server volume again, from a URL or from the mount record collected with
// the volume. The URLs and credentials to try come from server_mount_urls.h (credentials in
// a URL strictly escaped); the record's fields from server_mount_record.h.
#include "base/console_log.h"
#include "filemanager/ops/server_mount_urls.h"
#include "pane/model/server_mount_record.h"
#include "pane/model/volume_specifier.h"

namespace ha::pane {
namespace {

using OptText = std::optional<std::string>;

// A server mount takes no empty password.
OptText passwordOrNone(const OptText& password) { return password && !password->empty() ? password : std::nullopt; }

// A URL text is escaped unless it holds escapes already.
std::string escapedOnce(const std::string& text) {
  // The test is all or nothing. "a b" is escaped, while "a%20b c" comes back unchanged; escaping
  // it again would turn "%20" into "%2520".
  return text.find('%') == std::string::npos ? ops::escapeURLText(text) : text;
}

// The attempts in order until one mounts; the answer of the last one tried.
ServerMountAnswer mountFirstOf(VolumeFileManager& fm, const std::vector<ops::ServerMountAttempt>& attempts) {
  // The starting code is not zero, so an empty list of attempts counts as a failure for the
  // callers.
  ServerMountAnswer answer{-50, 0};
  for (const auto& a : attempts) {
    answer = fm.mountVolumeWithURL(a.url, a.user, a.password);
    if (answer.code == 0) break;
  }
  return answer;
}

// A missing URL gives false, so a true result also tells the caller that the URL can be used.
bool differs(const OptText& url, const std::string& other) { return url && *url != other; }

// Systems before 10.4.0 take SMB credentials only inside the URL.
constexpr uint32_t kCredentialsBesideURLVersion = 0x1040;
ops::ServerMountAttempt credentialsInURL(ops::ServerMountAttempt a) {
  const size_t start = a.url.find("://");
  if (start == std::string::npos || !a.user || !a.password) return a;
  a.url.insert(start + 3, *a.user + ":" + *a.password + "@");
  a.user.reset();
  a.password.reset();
  return a;
}

}  // namespace

bool VolumeSpecifier::mountURL(const OptText& url, const OptText& user, const OptText& password) {
  if (!isConnected()) return false;
  // A volume that is already mounted counts as success, but mountedByMe stays as it was, because
  // this call did not mount it.
  if (isMounted()) return true;
  auto fm = fileManager();
  if (!fm || !url) return false;
  const ServerMountAnswer answer = mountFirstOf(*fm, ops::serverURLMountAttempts(*url, user, password));
  if (answer.code != 0) {
    for (const auto& line : ops::serverURLMountFailureLines(*url, answer.code)) logError("%s", line.c_str());
    return false;
  }
  // A zero code is not enough: a volume must be named in the answer, and isMounted must find this
  // volume's own path in the mounted list.
  const bool mounted = answer.volume != 0 && isMounted();
  if (mounted) updateFields([](Fields& f) { f.mountedByMe = true; });
  return mounted;
}

bool VolumeSpecifier::mountAsUser(const OptText& user, const OptText& password) {
  if (!isConnected()) return false;
  if (isMounted()) return true;
  // This is a copy, so updates made by mountURL further down do not show in it.
  const Fields f = fields();
  if (!f.fsOnServer) return mount();
  // Held until the method returns, through the nested mountURL calls, which do not take it
  // themselves. Volumes that are not on a server have gone to mount() before this point.
  std::lock_guard mountLock(volumeMountLock());
  auto fm = fileManager();
  // Without a file manager the kind becomes Unknown, so the other cases can use fm without testing
  // it.
  const ServerMedia media = fm ? serverMediaOf(f.serverMountInfo) : ServerMedia::Unknown;
  const Bytes record = f.serverMountInfo.value_or(Bytes{});
  bool mounted = false;
  switch (media) {
    case ServerMedia::AFP: {
      const AfpMountTarget target = afpMountTarget(record);
      if (!target.url) {
        mounted = mountURL(f.serverURL, user, password);
        break;
      }
      const std::string url = escapedOnce(*target.url);
      // The stored URL goes first, but only if it differs from the record's; if they are equal,
      // the direct attempt below covers it.
      if (differs(f.serverURL, url)) mounted = mountURL(f.serverURL, user, password);
      if (!isMounted()) {
        const ServerMountAnswer a = fm->mountVolumeWithURL(url, user, passwordOrNone(password));
        if (a.code == 0 && a.volume != 0)
          mounted = isMounted();
        else
          logError("Mount failed with error code: %d", a.code);
      }
      break;
    }
    case ServerMedia::SMB: {
      const std::string url = escapedOnce(recordURLText(record).value_or(""));
      const bool supplied = user && password;
      // With both credentials supplied this list must not be empty, since its first entry is read
      // just below.
      auto attempts = ops::smbRecordMountAttempts(url, user, password);
      // With a domain the credentials travel inside the URL, and that form is tried alone.
      const bool domainForm = supplied && !attempts.front().user;
      // Below version 0x1040, if the first attempt's URL is not the record's own, the whole list
      // gives way to that one attempt with its credentials moved into the URL.
      if (supplied && !domainForm && attempts.front().url != url && fm->osVersion() < kCredentialsBesideURLVersion)
        attempts = {credentialsInURL(attempts.front())};
      const ServerMountAnswer a = mountFirstOf(*fm, attempts);
      // A zero code ends the case even when the volume is not found mounted; the stored URL is
      // then not tried.
      if (a.code == 0) {
        mounted = a.volume != 0 && isMounted();
        break;
      }
      logError("Mount of failed with error code: %d", a.code);
      if (!domainForm && supplied && differs(f.serverURL, url))
        mounted = mountURL(f.serverURL, user, password) && isMounted();
      break;
    }
    case ServerMedia::FTP: {
      const auto attempt =
          ops::ftpRecordMountAttempt(recordURLText(record).value_or(""), user.value_or(""), password.value_or(""));
      // The credentials went into the builder of the attempt, with empty text for missing ones, so
      // none are passed beside the URL.
      const ServerMountAnswer a = fm->mountVolumeWithURL(attempt.url, std::nullopt, std::nullopt);
      if (a.code == 0)
        mounted = a.volume != 0 && isMounted();
      else if (f.serverURL)
        mounted = mountURL(f.serverURL, user, password) && isMounted();
      break;
    }
    case ServerMedia::HTTP: {
      // Unlike the AFP and SMB cases, the record's text is used here without escaping.
      const std::string url = recordURLText(record).value_or("");
      if (differs(f.serverURL, url)) mounted = mountURL(f.serverURL, user, password);
      if (!isMounted()) {
        const ServerMountAnswer a = fm->mountVolumeWithURL(url, user, passwordOrNone(password));
        if (a.code == 0 && a.volume != 0) mounted = isMounted();
      }
      break;
    }
    case ServerMedia::Alias:
      if (f.serverURL && mountURL(f.serverURL, user, password)) {
        mounted = true;
        break;
      }
      // The path found is not used; isMounted decides afterwards whether the volume is there.
      if (f.serverAlias) fm->getNSPathFromAliasObject(*f.serverAlias, false);
      mounted = isMounted();
      break;
    case ServerMedia::Unknown:
      logError("Unknown server type");
      return false;
  }
  // Needed for the direct mounts above; after a successful mountURL it may merely set the flag
  // again.
  if (mounted) updateFields([](Fields& g) { g.mountedByMe = true; });
  return mounted;
}

}  // namespace ha::pane
