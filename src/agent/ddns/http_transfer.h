#pragma once
// The worker side of HTTPFetcher: one libcurl transfer, redirects followed by hand so that
// the rules of http_fetcher.h hold at every hop.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "agent/ddns/http_fetcher.h"

typedef void CURLM;

namespace ha {

struct HTTPFetcher::Transfer {
  // Set before the worker starts; read-only afterwards.
  URLRequest request;
  std::string caBundle;
  // Download form: the body goes here, up to maxBodyBytes.
  int sinkFd = -1;
  uint64_t maxBodyBytes = HTTPFetcher::kMaxBodyBytes;
  // Called on the worker after each piece of the body.
  std::function<void()> onProgress;
  // The streaming form's hooks (each may be empty).
  HTTPFetcher::StreamHooks stream;

  std::atomic<bool> abort{false};
  std::atomic<uint64_t> received{0};
  std::atomic<bool> progressPosted{false};

  // Written by the worker before it posts the completion; read on the loop afterwards.
  int64_t failureCode = 0;
  int redirects = 0;
  std::optional<Bytes> body;
  std::optional<std::map<std::string, std::string>> headerFields;

  // Touched on the loop's thread only; cleared when nobody may hear the completion.
  HTTPFetcher* owner = nullptr;

  // Makes the worker see `abort` at once instead of at its next poll.
  void wake();
  // Called by the worker around the life of its multi handle.
  void setMulti(CURLM* m);

 private:
  std::mutex multiMutex_;
  CURLM* multi_ = nullptr;
};

void initCurlOnce();
// Runs the whole fetch on the calling (worker) thread and fills the results of `t`.
void runTransfer(HTTPFetcher::Transfer& t);

}  // namespace ha
