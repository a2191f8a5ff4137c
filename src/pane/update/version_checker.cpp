/*
 * Asks the update script for a newer version, judges its reply and downloads the offered file.
 * checkForUpdate starts a detached thread that runs runCheck, which fetches the reply and hands it
 * to State::takeReply. Once available() holds, startDownloadingUpdate streams the file into a
 * newly created one, and downloadFinished compares its digest with the reply's. These steps share
 * one State under a recursive lock, held by shared_ptr so that a check thread may outlive the
 * checker. Delegates are called after the lock is released.
 */
#include "pane/update/version_checker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "agent/ddns/http_fetcher.h"
#include "agent/ddns/url_request.h"
#include "agent/ddns/url_text.h"
#include "base/console_log.h"
#include "base/general_cipher.h"
#include "base/string_additions.h"
#include "platform/bundle.h"
#include "platform/machine_specific.h"
#include "pane/update/download_naming.h"
#include "pane/update/download_signature.h"
#include "pane/update/update_reply.h"

namespace ha {
namespace {

constexpr uint32_t kDefaultViewWidth = 480;
constexpr uint32_t kDefaultViewHeight = 240;
constexpr const char* kDefaultInstallerName = "Install.mpkg";
// A download may take long on a slow line; only a stalled one should end it.
constexpr double kDownloadTimeout = 3600;

std::string infoText(const char* key) {
  auto v = Bundle::main().infoValue(key);
  return v && v->isString() ? v->stringValue() : std::string();
}

std::string localized(const char* key) { return Bundle::main().localizedString(key, "Update"); }

// Only x86_64 machines, or a failed uname, use the machine-specific code; others report uname's
// name, such as "aarch64".
std::string hardwareCodeOfMachine() {
  struct utsname u;
  if (uname(&u) != 0) return VLBMachineSpecific::hardwareCodeStr();
  std::string machine = u.machine;
  return machine == "x86_64" ? VLBMachineSpecific::hardwareCodeStr() : machine;
}

// The request carries a SHA-1 of the serial number, as 40 lower-case hex digits, rather than the
// number itself.
std::string machineIDOfMachine() {
  std::string serial = VLBMachineSpecific::machineSerialNumber();
  std::string hex = VLBGeneralCipher::hashString(serial, VLBGeneralCipher::kSchemeSHA1, 20, false).value_or("");
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return hex;
}

std::string languageCodeOf(const std::string& localization) {
  if (localization == "German") return "de";
  if (localization == "French") return "fr";
  if (localization == "Japanese") return "jp";
  if (localization == "Spanish") return "es";
  if (localization == "English") return "en";
  // A name outside the table goes out unchanged, so a new localization needs a row here to get a
  // short code.
  return localization;
}

// Bytes a URL query may hold as they are: letters, digits and "-._~!$&'()*+,;=:@/?".
std::string percentEncodeQueryText(std::string_view text) { return percentEncoded(text, "-._~!$&'()*+,;=:@/?"); }

// Characters a URL cannot hold as they are (controls, blanks, non-ASCII) as %XX.
std::string percentEscapeAddress(std::string_view text) { return percentEncoded(text, "!#$%&'()*+,-./:;=?@[]_~"); }

// Clearing the top bit keeps the number between 0 and 2147483647, so it has no minus sign in the
// address or the digest text. The generator is not thread-safe, and each check runs on its own
// thread.
int32_t nextRequestNumber() {
  static std::mutex mutex;  // static: guards the process-wide generator below
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard<std::mutex> g(mutex);
  return int32_t(random() & 0x7FFFFFFF);
}

// The digest of what the download wrote, read back through the descriptor that wrote it:
// whatever may have been put at the file's path meanwhile is not what is judged.
std::optional<std::string> writtenSHA256(int fd) {
  return VLBGeneralCipher::hashContentsOfDescriptor(fd, VLBGeneralCipher::kSchemeSHA256, 32, false);
}

// Every address the reply names is fetched or opened for the user: https only, so that
// nothing the user reads or runs can be changed on the way.
bool isHTTPSAddress(const std::optional<std::string>& address) {
  // An absent address passes, as there is nothing to fetch; callers that need one test for it
  // themselves.
  if (!address) return true;
  auto parts = urlParts(*address);
  return parts && parts->scheme == "https";
}

// Takes copies because both texts are changed; the reply may write its digest in either case.
bool sameHex(std::string a, std::string b) {
  auto upper = [](std::string& s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  };
  upper(a);
  upper(b);
  return a == b;
}

// A download being stopped: cancelled, then its descriptor closed, when the last holder lets
// go of it.
struct EndingDownload {
  EndingDownload(std::shared_ptr<HTTPFetcher> f, int d) : fetcher(std::move(f)), fd(d) {}
  // The fetcher is cancelled before the descriptor is closed. The object is held through a
  // shared_ptr and not copied, since a copy would close the same number a second time.
  ~EndingDownload() {
    fetcher->cancel();
    ::close(fd);
  }
  std::shared_ptr<HTTPFetcher> fetcher;
  int fd;
};

}  // namespace

struct VLNVersionChecker::State {
  const UpdateSettings settings;
  explicit State(UpdateSettings s) : settings(std::move(s)) {}

  // Recursive: startDownloadingUpdate holds it and asks localDownloadPath(), which takes it too.
  mutable std::recursive_mutex lock;
  // The _any kind is needed to wait on a recursive mutex. A wait gives up one level of the lock
  // only, so the waiting thread must hold it just once.
  std::condition_variable_any checkEnded;

  // Guarded by `lock`.
  VLNVersionCheckerUIDelegateProtocol* uiDelegate = nullptr;
  std::string productCode = infoText("CFBundleName");
  std::string productVersion = infoText("CFBundleShortVersionString");
  std::string productBuild;
  std::string languageCode = languageCodeOf(Bundle::kLanguage);
  std::string platformCode = "linux";
  std::string osVersion = VLBMachineSpecific::osVersionStr();
  std::string hardwareCode = hardwareCodeOfMachine();
  std::string auxCode = "0";
  std::string instanceID = "0";
  std::string machineID = machineIDOfMachine();
  std::string dspMode = "0";
  // Holds a folder or a file's full path; localDownloadPath() tells them apart and puts the final
  // file path here.
  std::optional<std::string> localDownloadPath;
  // True once localDownloadPath() has built the file name; later calls then return the same path.
  bool localDownloadPathFixed = false;
  bool autoInduced = false;

  // The reply was complete and well formed. It is true for "no update" as well; available() tells
  // whether there is one to offer.
  bool valid = false;
  UpdateReply reply;
  uint32_t viewWidth = kDefaultViewWidth;
  uint32_t viewHeight = kDefaultViewHeight;
  std::optional<std::string> errorStr;
  // 0 while no "AUTH" line has been judged, 1 when it matched, -1 when it did not.
  int32_t authStatus = 0;
  bool signatureValid = false;

  std::shared_ptr<HTTPFetcher> download;  // started anywhere, ended on the loop's thread
  // Open exactly while `download` is set, otherwise -1. Whoever clears `download` must also close
  // this or hand it on.
  int downloadFd = -1;
  uint64_t downloadedBytes = 0;
  bool downloadComplete = false;
  std::optional<std::string> downloadErrorStr;

  bool checkInProgress = false;
  // Set by a caller that gave up waiting; the check thread polls it and then drops its reply.
  bool abortCheck = false;

  // Reads the guarded fields, so the caller must hold `lock`.
  std::string requestAddress(int32_t requestNumber) const {
    std::string text = settings.scriptAddress + "?prod=" + productCode + "&vers=" + productVersion +
                       "&lang=" + languageCode + "&plat=" + platformCode + "&os=" + osVersion + "&hw=" + hardwareCode +
                       "&aux=" + auxCode + "&inst=" + instanceID + "&mach=" + machineID +
                       "&req=" + std::to_string(requestNumber) + "&auto=" + (autoInduced ? "1" : "0") +
                       "&dspmode=" + dspMode + "&build=" + (productBuild.empty() ? "0000" : productBuild);
    // The address is encoded as a whole, so the characters that structure it must stay in the kept
    // set. A blank in a value becomes %20.
    return percentEncodeQueryText(text);
  }

  // Drops what earlier checks and downloads left, including a chosen download path, so a path has
  // to be set after the check. The product fields stay, and so do `download` and `downloadFd`,
  // which belong to a transfer.
  void resetResults() {
    valid = false;
    reply = UpdateReply{};
    viewWidth = kDefaultViewWidth;
    viewHeight = kDefaultViewHeight;
    errorStr.reset();
    authStatus = 0;
    signatureValid = false;
    localDownloadPath.reset();
    localDownloadPathFixed = false;
    downloadedBytes = 0;
    downloadComplete = false;
    downloadErrorStr.reset();
  }

  bool hostAllowed() const {
    if (!reply.download) return false;
    auto parts = urlParts(*reply.download);
    if (!parts) return false;
    const auto& hosts = settings.allowedDownloadHosts;
    // Hosts must match exactly: a listed host does not admit its subdomains, and an empty list
    // admits none.
    return parts->scheme == "https" && std::find(hosts.begin(), hosts.end(), parts->host) != hosts.end();
  }

  bool addressesSecure() const {
    return isHTTPSAddress(reply.notice) && isHTTPSAddress(reply.download) && isHTTPSAddress(reply.icon);
  }

  // The one gate before a download. A reply without "AUTH" leaves authStatus at 0 and is not
  // offered. The installer name is tested because it is later joined to a folder's path;
  // startDownloadingUpdate relies on reply.download being set when this is true.
  bool available() const {
    return authStatus == 1 && addressesSecure() && reply.updateOffered && reply.download && hostAllowed() && signatureValid &&
           (!reply.installerName || isSafeNameComponent(*reply.installerName));
  }

  // Judges a reply under `lock`.
  void takeReply(std::string_view text, int32_t requestNumber) {
    // Expects resetResults to have run, so that whatever this reply lacks keeps its default.
    reply = parseUpdateReply(text);
    if (reply.error) errorStr = reply.error;
    if (reply.viewWidth) viewWidth = *reply.viewWidth;
    if (reply.viewHeight) viewHeight = *reply.viewHeight;
    if (reply.answered) {
      // "UPDATE=NO" is valid on its own, while "UPDATE=YES" also needs version, notice and
      // download. The script's own error text is kept in preference to the general one.
      if (addressesSecure() && (!reply.updateOffered || (reply.version && reply.notice && reply.download)))
        valid = true;
      else if (!reply.error)
        errorStr = localized("UPDATE_BAD_RESULT");
    }
    // The outcome does not touch `valid`; it only decides in available().
    if (reply.auth) {
      std::string expected = updateReplyDigest(settings, updateDigestText(settings, requestNumber, reply.digestLines));
      std::string given = *reply.auth;
      // The expected digest is in upper-case hex, so the given one is brought to the same case.
      std::transform(given.begin(), given.end(), given.begin(), [](unsigned char c) { return char(std::toupper(c)); });
      authStatus = given == expected ? 1 : -1;
    }
    // The optionals are tested first because the call dereferences them. downloadFinished compares
    // the file with the same SHA-256 passed here, which ties the file to the signature.
    signatureValid = settings.downloadPublicKey && reply.version && reply.download && reply.downloadSHA256 &&
                     reply.downloadSignature &&
                     verifyDownloadSignature(*settings.downloadPublicKey, *reply.version, *reply.download,
                                             *reply.downloadSHA256, *reply.downloadSignature);
  }
};

namespace {

// The body of the check thread.
void runCheck(const std::shared_ptr<VLNVersionChecker::State>& s) {
  using State = VLNVersionChecker::State;
  // Has to run on every way out. Otherwise checkInProgress would stay set, waiting callers would
  // sit until their deadline and no later check would start.
  auto finish = [&] {
    std::lock_guard<std::recursive_mutex> g(s->lock);
    s->checkInProgress = false;
    s->checkEnded.notify_all();
  };
  // An exception that left the thread's function would end the whole program.
  try {
    // The same number goes into the address and into the digest text, so where the framing holds
    // "%d" a reply made for another request does not match.
    const int32_t requestNumber = nextRequestNumber();
    std::string address;
    {
      std::lock_guard<std::recursive_mutex> g(s->lock);
      address = s->requestAddress(requestNumber);
      s->resetResults();
    }
    auto parts = urlParts(s->settings.scriptAddress);
    // The results are already reset here, so the check ends as not valid.
    if (!parts || parts->scheme != "https") return finish();

    // A loop of this thread's own. The completion refers to `done` and `body`, which are declared
    // before the fetcher and so outlive it.
    RunLoop loop;
    bool done = false;
    std::optional<std::string> body;
    URLRequest request{address};
    request.httpsOnly = true;
    HTTPFetcher fetcher(
        std::move(request),
        [&](HTTPFetcher& f) {
          // Set on failure too, so the wait below ends; `body` is filled only when the fetch
          // succeeded and brought data.
          done = true;
          if (f.failureCode() == 0 && f.data()) body = std::string(f.data()->begin(), f.data()->end());
        },
        loop);
    if (!fetcher.start()) return finish();
    auto aborted = [&] {
      std::lock_guard<std::recursive_mutex> g(s->lock);
      return s->abortCheck;
    };
    while (!done && !aborted()) loop.runFor(0.05);
    fetcher.cancel();
    // A check that was given up drops its reply here, after its caller has been told of the
    // time-out.
    if (!body || aborted()) return finish();

    std::lock_guard<std::recursive_mutex> g(s->lock);
    State& st = *s;
    st.takeReply(*body, requestNumber);
  } catch (const std::exception& e) {
    std::lock_guard<std::recursive_mutex> g(s->lock);
    s->errorStr = std::string("exception: ") + e.what();
    s->valid = false;
  }
  finish();
}

}  // namespace

VLNVersionChecker::VLNVersionChecker(UpdateSettings settings, RunLoop& loop)
    : state_(std::make_shared<State>(std::move(settings))), loop_(loop) {}

// The delegate is cleared first, so stopping the download calls no one during destruction. A
// running check is not waited for; it holds its own reference to the state.
VLNVersionChecker::~VLNVersionChecker() {
  setUIDelegate(nullptr);
  stopDownloadingUpdate();
}

// The guard lives until the return value has been built, so getters hand out copies made under the
// lock. It declares `g` and returns, so it must be a getter's whole body.
#define HA_READ(expr)                                         \
  std::lock_guard<std::recursive_mutex> g(state_->lock);      \
  return state_->expr

VLNVersionCheckerUIDelegateProtocol* VLNVersionChecker::uiDelegate() const { HA_READ(uiDelegate); }
void VLNVersionChecker::setUIDelegate(VLNVersionCheckerUIDelegateProtocol* d) {
  std::lock_guard<std::recursive_mutex> g(state_->lock);
  state_->uiDelegate = d;
}
std::string VLNVersionChecker::productCode() const { HA_READ(productCode); }
void VLNVersionChecker::setProductCode(std::string code) {
  std::lock_guard<std::recursive_mutex> g(state_->lock);
  state_->productCode = std::move(code);
}
std::string VLNVersionChecker::productVersion() const { HA_READ(productVersion); }
void VLNVersionChecker::setProductVersion(std::string version) {
  std::lock_guard<std::recursive_mutex> g(state_->lock);
  state_->productVersion = std::move(version);
}
std::string VLNVersionChecker::productBuild() const { HA_READ(productBuild); }
std::string VLNVersionChecker::languageCode() const { HA_READ(languageCode); }
std::string VLNVersionChecker::platformCode() const { HA_READ(platformCode); }
std::string VLNVersionChecker::osVersion() const { HA_READ(osVersion); }
std::string VLNVersionChecker::hardwareCode() const { HA_READ(hardwareCode); }
std::string VLNVersionChecker::auxCode() const { HA_READ(auxCode); }
void VLNVersionChecker::setAuxCode(std::string code) {
  std::lock_guard<std::recursive_mutex> g(state_->lock);
  state_->auxCode = std::move(code);
}
std::string VLNVersionChecker::instanceID() const { HA_READ(instanceID); }
void VLNVersionChecker::setInstanceID(std::string id) {
  std::lock_guard<std::recursive_mutex> g(state_->lock);
  state_->instanceID = std::move(id);
}
std::string VLNVersionChecker::machineID() const { HA_READ(machineID); }
std::string VLNVersionChecker::dspMode() const { HA_READ(dspMode); }
void VLNVersionChecker::setAutoInducedFlag(bool flag) {
  std::lock_guard<std::recursive_mutex> g(state_->lock);
  state_->autoInduced = flag;
}
std::string VLNVersionChecker::requestAddress(int32_t requestNumber) const { HA_READ(requestAddress(requestNumber)); }

bool VLNVersionChecker::updateCheckInProgress() const { HA_READ(checkInProgress); }
bool VLNVersionChecker::updateCheckIsValid() const { HA_READ(valid); }
bool VLNVersionChecker::updateIsAvailable() const { HA_READ(available()); }
std::optional<std::string> VLNVersionChecker::currentVersionStr() const { HA_READ(reply.version); }
std::optional<std::string> VLNVersionChecker::iconImageAddressStr() const { HA_READ(reply.icon); }
std::optional<std::string> VLNVersionChecker::headlineStr() const { HA_READ(reply.headline); }
std::optional<std::string> VLNVersionChecker::taglineStr() const { HA_READ(reply.tagline); }
std::optional<std::string> VLNVersionChecker::updateNoticeAddressStr() const { HA_READ(reply.notice); }
uint32_t VLNVersionChecker::updateViewWidth() const { HA_READ(viewWidth); }
uint32_t VLNVersionChecker::updateViewHeight() const { HA_READ(viewHeight); }
std::optional<std::string> VLNVersionChecker::downloadAddressStr() const { HA_READ(reply.download); }
std::optional<std::string> VLNVersionChecker::updateErrorStr() const { HA_READ(errorStr); }
bool VLNVersionChecker::passwordRequired() const { HA_READ(reply.passwordRequired); }
std::string VLNVersionChecker::installerName() const { HA_READ(reply.installerName.value_or(kDefaultInstallerName)); }
bool VLNVersionChecker::copyOnInstall() const { HA_READ(reply.copyOnInstall); }
int32_t VLNVersionChecker::authorizationStatus() const { HA_READ(authStatus); }
bool VLNVersionChecker::downloadInProgress() const { HA_READ(download != nullptr); }
bool VLNVersionChecker::downloadIsComplete() const { HA_READ(downloadComplete); }
uint64_t VLNVersionChecker::downloadedByteCount() const { HA_READ(downloadedBytes); }
uint32_t VLNVersionChecker::downloadSize() const { HA_READ(reply.downloadSize); }
std::optional<std::string> VLNVersionChecker::downloadErrorStr() const { HA_READ(downloadErrorStr); }

#undef HA_READ

// Blocks the caller until the check ends or kCheckWaitSeconds have passed. A call made while a
// check is running starts no second one but waits for the same result.
bool VLNVersionChecker::checkForUpdate() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::recursive_mutex> lock(state_->lock);
  // Refused during a download, whose path and expected digest a new check would reset; the
  // delegate is not told.
  if (state_->download) return false;
  const auto start = Clock::now();
  if (!state_->checkInProgress) {
    state_->checkInProgress = true;
    state_->abortCheck = false;
    // The thread captures the state and not `this`, so it may go on after the checker is
    // destroyed.
    std::thread([s = state_] {
      setCurrentThreadName("update check");
      runCheck(s);
    }).detach();
  }
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kCheckWaitSeconds));
  // Waits in steps of a second and tests again each time, so early wake-ups do no harm and the
  // deadline is noticed about a second late at most.
  while (state_->checkInProgress) {
    if (Clock::now() > deadline) {
      // takeReply and the end of the check lock separately, so a valid result can be there while
      // checkInProgress is still set; it is then kept.
      if (!state_->valid) {
        state_->abortCheck = true;
        state_->errorStr = localized("UPDATE_TIMEOUT_ERROR");
      }
      break;
    }
    state_->checkEnded.wait_for(lock, std::chrono::seconds(1));
  }
  // Both are copied before unlocking. The delegate is called without the lock, so it may wait for
  // another thread that uses the checker.
  const bool valid = state_->valid;
  VLNVersionCheckerUIDelegateProtocol* delegate = state_->uiDelegate;
  lock.unlock();
  if (delegate) {
    if (valid)
      delegate->updateCheckCompletedForVersionChecker(*this);
    else
      delegate->errorOccuredForVersionChecker(*this);
  }
  return valid;
}

// Decides the file's path on first use. A set path that is not an existing folder is taken as the
// file itself; for an existing folder, or the temporary folder when none is set, a name is built
// from the download address and version.
std::string VLNVersionChecker::localDownloadPath() {
  std::lock_guard<std::recursive_mutex> g(state_->lock);
  State& s = *state_;
  if (s.localDownloadPathFixed && s.localDownloadPath) return *s.localDownloadPath;
  struct stat st;
  const bool chosen = s.localDownloadPath && stat(s.localDownloadPath->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (s.localDownloadPath && !chosen) return *s.localDownloadPath;
  DownloadName name{chosen ? *s.localDownloadPath : updateTemporaryFolder(), chosen, s.reply.download.value_or(""),
                    s.reply.version.value_or("")};
  s.localDownloadPath = downloadFilePath(name);
  // Without this the next call would take the built path for one the user set and test it again.
  s.localDownloadPathFixed = true;
  return *s.localDownloadPath;
}

void VLNVersionChecker::setLocalDownloadPath(std::optional<std::string> path) {
  std::lock_guard<std::recursive_mutex> g(state_->lock);
  // While a download runs the path must stay, as stopping or failing removes the file found under
  // it.
  if (state_->download) return;
  state_->localDownloadPath = std::move(path);
  // Lets localDownloadPath() decide anew whether the path is a folder or a file.
  state_->localDownloadPathFixed = false;
}

bool VLNVersionChecker::startDownloadingUpdate() {
  std::unique_lock<std::recursive_mutex> lock(state_->lock);
  State& s = *state_;
  if (s.download || !s.available()) return false;
  const std::string path = localDownloadPath();
  // A missing or zero size falls back to kDefaultDownloadCap; otherwise the announced size is the
  // cap.
  const uint64_t cap = s.reply.downloadSize ? s.reply.downloadSize : kDefaultDownloadCap;
  // Read and write: its digest is read back through this descriptor.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;  // taken (or the folder is gone): never overwrite
  s.downloadedBytes = 0;
  s.downloadComplete = false;
  s.downloadErrorStr.reset();
  // Lets the callbacks find out that the checker is gone before they touch `this`.
  std::weak_ptr<int> alive = alive_;
  // Unlike the request's encoding this one keeps "%", so an address that already holds %20 is not
  // escaped twice.
  URLRequest request{percentEscapeAddress(*s.reply.download), {}, kDownloadTimeout};
  request.httpsOnly = true;
  auto fetcher = std::make_shared<HTTPFetcher>(
      std::move(request),
      [this, alive, &loop = loop_](HTTPFetcher& f) {
        if (alive.expired()) return;
        std::string error;
        if (f.failureCode() != 0) error = fillPlaceholders(localized("UPDATE_DOWNLOAD_FAILED_FMT"), {std::to_string(f.failureCode())});
        // Posted: the fetcher is not to be destroyed from within its own completion.
        loop.post([this, alive, ok = error.empty(), error] {
          // Tested again, as the checker may go away between the posting and the run.
          if (!alive.expired()) downloadFinished(ok, error);
        });
      },
      loop_);
  fetcher->setDownloadDescriptor(fd, cap);
  fetcher->setProgressAction([this, alive](HTTPFetcher&, uint64_t received) {
    if (alive.expired()) return;
    VLNVersionCheckerUIDelegateProtocol* delegate;
    {
      // The lock covers only the count and the copying of the delegate, not the call to it.
      std::lock_guard<std::recursive_mutex> g(state_->lock);
      state_->downloadedBytes = received;
      delegate = state_->uiDelegate;
    }
    if (delegate) delegate->downloadInProgressForVersionChecker(*this);
  });
  // On failure the new file is removed again; left behind, it would make the next try fail at
  // O_EXCL.
  if (!fetcher->start()) {
    ::close(fd);
    ::unlink(path.c_str());
    return false;
  }
  // The lock has been held since before the start, so downloadFinished cannot look at `download`
  // before it is set here.
  s.download = std::move(fetcher);
  s.downloadFd = fd;
  return true;
}

void VLNVersionChecker::downloadFinished(bool ok, const std::string& error) {
  std::unique_lock<std::recursive_mutex> lock(state_->lock);
  State& s = *state_;
  // stopDownloadingUpdate may have run after this call was posted; it has then cleaned up and told
  // the delegate already.
  if (!s.download) return;
  // Read before the reset, which may destroy the fetcher.
  s.downloadedBytes = s.download->receivedByteCount();
  s.download.reset();
  const std::string path = s.localDownloadPath.value_or("");
  std::string message = error;
  if (ok) {
    // Has to come before the close, as it reads through the descriptor. A digest that cannot be
    // computed, or is missing from the reply, counts as a mismatch.
    auto digest = writtenSHA256(s.downloadFd);
    if (!digest || !s.reply.downloadSHA256 || !sameHex(*digest, *s.reply.downloadSHA256)) {
      ok = false;
      message = localized("UPDATE_DOWNLOAD_CHECKSUM_ERROR");
    }
  }
  ::close(s.downloadFd);
  s.downloadFd = -1;
  if (ok) {
    s.downloadComplete = true;
  } else {
    ::unlink(path.c_str());
    s.downloadErrorStr = message;
    logError("update download from %s failed: %s", urlForLog(s.reply.download.value_or("")).c_str(), message.c_str());
  }
  VLNVersionCheckerUIDelegateProtocol* delegate = s.uiDelegate;
  lock.unlock();
  if (!delegate) return;
  if (ok)
    delegate->downloadCompletedForVersionChecker(*this);
  else
    delegate->downloadAbortedForVersionChecker(*this);
}

void VLNVersionChecker::stopDownloadingUpdate() {
  std::unique_lock<std::recursive_mutex> lock(state_->lock);
  State& s = *state_;
  // With no download running nothing is removed and no one is told, so the destructor may call
  // this at any time.
  if (!s.download) return;
  // The fetcher is its loop's: it is cancelled there, and its descriptor closed only once
  // its worker can no longer write to it (the number might be reused meanwhile).
  auto ending = std::make_shared<EndingDownload>(std::move(s.download), s.downloadFd);
  s.download.reset();
  s.downloadFd = -1;
  // On the loop's own thread nothing is posted, and `ending` goes when this method returns.
  if (!loop_.isCurrentThread()) loop_.post([ending = std::move(ending)] {});  // ends there, run or dropped with the loop
  // The name is free at once, even while the descriptor is still open, so a new download can
  // create the same path.
  if (s.localDownloadPath) ::unlink(s.localDownloadPath->c_str());
  VLNVersionCheckerUIDelegateProtocol* delegate = s.uiDelegate;
  lock.unlock();
  if (delegate) delegate->downloadAbortedForVersionChecker(*this);
}

}  // namespace ha
