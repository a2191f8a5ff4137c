/*
 * Carries a fetch across two threads: start() fills a Transfer that both share, the worker runs it
 * and posts finish() to the loop, and finish() takes over the results before close() calls the
 * action. The Transfer's `owner` is read and cleared on the loop's thread, so a completion still
 * queued after a cancel finds it null and does nothing. Normal completion, cancel() and
 * destruction all go through close(), where closed_ lets the work happen once.
 */
#include "agent/ddns/http_fetcher.h"

#include <system_error>

#include "agent/ddns/http_transfer.h"
#include "agent/ddns/url_text.h"
#include "base/console_log.h"
#include "platform/system_paths.h"

namespace ha {

HTTPFetcher::HTTPFetcher(URLRequest request, Action action, RunLoop& loop)
    : request_(std::move(request)), action_(std::move(action)), loop_(loop) {}

HTTPFetcher::HTTPFetcher(std::string_view url, Action action, RunLoop& loop)
    : HTTPFetcher(URLRequest{std::string(url)}, std::move(action), loop) {}

HTTPFetcher::HTTPFetcher(std::string_view url, double timeout, Action action, RunLoop& loop)
    : HTTPFetcher(URLRequest{std::string(url), {}, timeout}, std::move(action), loop) {}

HTTPFetcher::~HTTPFetcher() { cancel(); }

bool HTTPFetcher::start() {
  if (started_ || closed_) return false;
  initCurlOnce();
  auto t = std::make_shared<Transfer>();
  t->request = request_;
  t->caBundle = SystemPaths::get(SystemPath::CABundle);
  t->owner = this;
  if (downloadFd_ >= 0) {
    t->sinkFd = downloadFd_;
    t->maxBodyBytes = downloadMaxBytes_;
  }
  t->stream = stream_;
  if (progress_) {
    // At most one progress report waits on the loop at a time.
    t->onProgress = [weak = std::weak_ptr<Transfer>(t), &loop = loop_] {
      auto strong = weak.lock();
      if (!strong || strong->progressPosted.exchange(true)) return;
      loop.post([weak] {
        auto t = weak.lock();
        if (!t) return;
        // Cleared before the report, so bytes arriving while it runs can queue the next one.
        t->progressPosted = false;
        if (t->owner) t->owner->reportProgress();
      });
    };
  }
  transfer_ = t;
  try {
    worker_ = std::thread([t, &loop = loop_] {
      setCurrentThreadName("http fetch");
      runTransfer(*t);
      if (!t->abort.load())
        loop.post([t] {
          if (t->owner) t->owner->finish();
        });
    });
  } catch (const std::system_error&) {
    // started_ is still false here, so start() may be called again.
    transfer_.reset();
    logError("HTTP fetch from %s: no worker thread", urlForLog(request_.url).c_str());
    return false;
  }
  started_ = true;
  return true;
}

void HTTPFetcher::setDownloadDescriptor(int fd, uint64_t maxBytes) {
  if (started_) return;
  downloadFd_ = fd;
  downloadMaxBytes_ = maxBytes;
}

void HTTPFetcher::setStreamHooks(StreamHooks hooks) {
  if (!started_) stream_ = std::move(hooks);
}

uint64_t HTTPFetcher::receivedByteCount() const { return transfer_ ? transfer_->received.load() : 0; }

void HTTPFetcher::reportProgress() {
  if (closed_ || !progress_) return;
  ProgressAction progress = progress_;  // the action may cancel the fetcher
  progress(*this, receivedByteCount());
}

void HTTPFetcher::finish() {
  if (closed_) return;
  failureCode_ = transfer_->failureCode;
  redirectCount_ = transfer_->redirects;
  data_ = std::move(transfer_->body);
  responseHeaderFields_ = std::move(transfer_->headerFields);
  if (failureCode_ != 0)
    logf("HTTP fetch from %s ended with code %lld", urlForLog(request_.url).c_str(),
         static_cast<long long>(failureCode_));
  close();
}

// `abort` must be set before wake(), because the woken worker looks at it to decide whether to
// leave. After the join no worker touches the Transfer or the borrowed descriptor.
void HTTPFetcher::stopWorker() {
  if (transfer_) {
    transfer_->owner = nullptr;
    transfer_->abort = true;
    transfer_->wake();
  }
  if (worker_.joinable()) worker_.join();
}

void HTTPFetcher::cancel() {
  action_ = nullptr;
  close();
}

void HTTPFetcher::close() {
  if (closed_) return;
  closed_ = true;
  stopWorker();
  // Moved to a local, so the callable outlives a fetcher that its own action destroys.
  Action action = std::move(action_);
  action_ = nullptr;
  std::weak_ptr<int> alive = alive_;
  if (action) action(*this);
  if (alive.expired()) return;  // the action destroyed the fetcher
  data_.reset();
}

}  // namespace ha
