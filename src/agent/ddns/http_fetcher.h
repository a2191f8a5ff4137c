#pragma once
// One HTTP(S) GET, loaded by libcurl on a worker thread of its own. When the fetch ends for
// any reason the action is called exactly once, on the run loop given at construction, with
// the fetcher as its argument; cancel() (and destruction, which cancels) suppresses it.
//
// A fetcher belongs to the thread that runs its loop: start, cancel, close, the accessors
// and destruction happen there. The loop must outlive the fetcher.
//
// Rules the transfer keeps whatever the request says:
// - only http and https, also for redirects (https alone when the request says so); at
//   most 10 redirects, or fewer when the request says so;
// - an "Authorization" field is sent to the request's own origin (scheme, host, port) only,
//   never after a redirect elsewhere;
// - TLS peers are always verified, against the CA bundle of SystemPaths and nothing else;
// - a body above kMaxBodyBytes ends the fetch as a failure (kURLErrorUnknown) with no body;
// - an HTTP status of 400 or more ends the fetch with that status and no body, except a
//   401 carrying a challenge, which is refused (kURLErrorUserCancelledAuthentication).
//
// The download form (setDownloadDescriptor before start) writes the body to a descriptor
// instead of keeping it, up to a cap of its own; data() then stays empty. A write failure
// or a body beyond the cap ends the fetch as a failure; what was written stays for the
// caller to remove.
//
// The streaming form (setStreamHooks before start) tells of the fetch as it goes, on the
// worker thread: each https hop's host before it is connected to, the final response, and
// each piece of its body (then not kept; data() stays empty).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agent/ddns/url_request.h"
#include "base/value.h"
#include "platform/run_loop.h"

namespace ha {

class HTTPFetcher {
 public:
  using Action = std::function<void(HTTPFetcher&)>;
  // Bytes received so far, on the fetcher's loop; calls close together may be merged.
  using ProgressAction = std::function<void(HTTPFetcher&, uint64_t received)>;
  static constexpr size_t kMaxBodyBytes = 64 * 1024;
  static constexpr int kMaxRedirects = URLRequest::kDefaultMaxRedirects;

  HTTPFetcher(URLRequest request, Action action, RunLoop& loop = RunLoop::main());
  HTTPFetcher(std::string_view url, Action action, RunLoop& loop = RunLoop::main());
  HTTPFetcher(std::string_view url, double timeout, Action action, RunLoop& loop = RunLoop::main());
  ~HTTPFetcher();
  HTTPFetcher(const HTTPFetcher&) = delete;
  HTTPFetcher& operator=(const HTTPFetcher&) = delete;

  // Starts loading. False (and no action ever) when the worker cannot be started or the
  // fetcher has run already.
  bool start();
  // Download form: the body goes to `fd` (borrowed; it must stay open until the fetch ends),
  // at most `maxBytes` of it. Only before start().
  void setDownloadDescriptor(int fd, uint64_t maxBytes);
  void setProgressAction(ProgressAction progress) { progress_ = std::move(progress); }

  // Called on the worker thread, never on the loop.
  struct StreamHooks {
    // Before each https hop connects: false ends the fetch, refused
    // (kURLErrorUserCancelledAuthentication), before anything is sent there. The peer's
    // certificate is verified whatever it answers. A hook that waits must return once
    // `cancelled` is set: cancel() waits for the worker.
    std::function<bool(const std::string& host, int port, const std::atomic<bool>& cancelled)> serverTrust;
    // The final response (below 400, no redirect), before any of its body.
    std::function<void(long status, const std::map<std::string, std::string>& fields)> response;
    // Each piece of the body, in order.
    std::function<void(const char* bytes, size_t length)> data;
  };
  // Streaming form. Only before start().
  void setStreamHooks(StreamHooks hooks);
  // Body bytes received (written, in the download form) so far.
  uint64_t receivedByteCount() const;

  // Forgets the action, then close(): no callback.
  void cancel();
  // Stops the transfer, calls the action (when one is set) and forgets it, then releases
  // the body. The action may destroy the fetcher.
  void close();

  // The body; valid during the callback. Nothing until a response below 400 arrived.
  const std::optional<Bytes>& data() const { return data_; }
  // 0; the HTTP status when it is 400 or more; a kURLError* code when the load failed.
  int64_t failureCode() const { return failureCode_; }
  // Redirects followed before the fetch ended.
  int redirectCount() const { return redirectCount_; }
  // The last response's header fields; repeated fields joined by ", ".
  const std::optional<std::map<std::string, std::string>>& responseHeaderFields() const {
    return responseHeaderFields_;
  }

  struct Transfer;  // shared by the fetcher, its worker and the posted completion

 private:
  void finish();
  void reportProgress();
  void stopWorker();

  URLRequest request_;
  Action action_;
  ProgressAction progress_;
  StreamHooks stream_;
  int downloadFd_ = -1;
  uint64_t downloadMaxBytes_ = 0;
  RunLoop& loop_;
  std::shared_ptr<Transfer> transfer_;
  std::thread worker_;
  bool started_ = false;
  bool closed_ = false;
  std::optional<Bytes> data_;
  int64_t failureCode_ = 0;
  int redirectCount_ = 0;
  std::optional<std::map<std::string, std::string>> responseHeaderFields_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // lets close() see a destroyed fetcher
};

}  // namespace ha
