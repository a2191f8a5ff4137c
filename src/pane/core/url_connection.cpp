#include "pane/core/url_connection.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ha {

// Shared by the connection, its fetcher's worker and the work posted to the loop. The
// connection clears `owner` when it is cancelled: posted work then does nothing.
struct URLConnection::Shared {
  URLConnection* owner = nullptr;  // touched on the loop's thread only
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<URLChallengeDisposition> answer;  // the delegate's answer to the pending challenge
};

namespace {

// A worker waiting for the delegate's answer looks at the cancel flag this often.
constexpr auto kAnswerPoll = std::chrono::milliseconds(50);

}  // namespace

URLConnection::URLConnection(URLRequest request, URLConnectionDelegate& delegate, RunLoop& loop)
    : request_(std::move(request)), delegate_(delegate), loop_(loop) {}

URLConnection::~URLConnection() { cancel(); }

bool URLConnection::start() {
  if (fetcher_ || ended_) return false;
  auto shared = std::make_shared<Shared>();
  shared->owner = this;
  fetcher_ = std::make_unique<HTTPFetcher>(request_, [this](HTTPFetcher& f) { finish(f); }, loop_);
  HTTPFetcher::StreamHooks hooks;
  RunLoop& loop = loop_;
  const std::string url = request_.url;
  hooks.serverTrust = [shared, &loop](const std::string& host, int port, const std::atomic<bool>& cancelled) {
    {
      std::lock_guard<std::mutex> g(shared->mutex);
      shared->answer.reset();
    }
    loop.post([shared, host, port] {
      URLChallengeDisposition disposition = URLChallengeDisposition::Cancel;
      if (URLConnection* c = shared->owner)
        disposition = c->delegate_.connectionWillSendRequestForAuthenticationChallenge(
            *c, URLAuthenticationChallenge{URLAuthenticationChallenge::kServerTrust, host, port});
      std::lock_guard<std::mutex> g(shared->mutex);
      shared->answer = disposition;
      shared->answered.notify_all();
    });
    std::unique_lock<std::mutex> lock(shared->mutex);
    while (!shared->answer && !cancelled.load()) shared->answered.wait_for(lock, kAnswerPoll);
    return shared->answer && *shared->answer != URLChallengeDisposition::Cancel;
  };
  hooks.response = [shared, &loop, url](long status, const std::map<std::string, std::string>& fields) {
    loop.post([shared, response = URLResponse{url, status, fields}] {
      if (URLConnection* c = shared->owner) c->delegate_.connectionDidReceiveResponse(*c, response);
    });
  };
  hooks.data = [shared, &loop](const char* bytes, size_t length) {
    loop.post([shared, piece = std::vector<uint8_t>(bytes, bytes + length)] {
      if (URLConnection* c = shared->owner) c->delegate_.connectionDidReceiveData(*c, piece);
    });
  };
  fetcher_->setStreamHooks(std::move(hooks));
  shared_ = shared;
  if (!fetcher_->start()) {
    fetcher_.reset();
    shared_->owner = nullptr;
    return false;
  }
  return true;
}

void URLConnection::finish(HTTPFetcher& fetcher) {
  // Posted after every piece the worker posted, so the delegate hears the end last.
  redirectCount_ = fetcher.redirectCount();
  const int64_t failure = fetcher.failureCode();
  loop_.post([shared = shared_, failure] {
    URLConnection* c = shared->owner;
    if (!c) return;
    shared->owner = nullptr;
    c->ended_ = true;
    if (failure != 0)
      c->delegate_.connectionDidFailWithError(*c, Error(kURLErrorDomain, failure));
    else
      c->delegate_.connectionDidFinishLoading(*c);
  });
}

void URLConnection::cancel() {
  if (shared_) shared_->owner = nullptr;
  fetcher_.reset();  // stops the worker, which stops waiting for an answer
}

}  // namespace ha
