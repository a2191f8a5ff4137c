/*
 * Runs a fetch on the worker thread as a chain of single exchanges, each with a new easy handle
 * and a new Hop. Hop's callbacks judge the response once its headers are complete and cut the
 * transfer short by returning 0, leaving the reason in `stop`; runTransfer then reads `stop` to
 * follow a redirect, fail or hand over the results. One deadline, the redirect count and the
 * request's origin span the whole chain. Cancellation arrives through the atomic `abort`, with
 * wake() to interrupt a wait in perform().
 */
#include "agent/ddns/http_transfer.h"

#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "agent/ddns/url_text.h"

namespace ha {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

const std::string* findField(const std::map<std::string, std::string>& fields, std::string_view name) {
  for (const auto& [k, v] : fields)
    if (sameName(k, name)) return &v;
  return nullptr;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool writeAll(int fd, const char* p, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    // A signal before any byte was written is no failure; a short write is handled below by
    // advancing and going round again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= size_t(n);
  }
  return true;
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int64_t urlErrorForCurl(CURLcode rc) {
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return kURLErrorBadURL;
    case CURLE_OPERATION_TIMEDOUT:
      return kURLErrorTimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
      return kURLErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return kURLErrorCannotConnectToHost;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return kURLErrorNetworkConnectionLost;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return kURLErrorServerCertificateUntrusted;
    // Also reached when writeAll() fails: curl then reports a write error, and `stop` is still
    // None.
    default:
      return kURLErrorUnknown;
  }
}

// One request/response exchange; the response decides whether another hop follows.
struct Hop {
  // Why a callback ended the exchange on purpose. None leaves the verdict to curl's result code.
  enum class Stop { None, Redirect, HTTPError, TooLarge };

  CURL* easy = nullptr;
  HTTPFetcher::Transfer* transfer = nullptr;
  long status = 0;
  std::map<std::string, std::string> fields;
  Bytes body;
  Stop stop = Stop::None;

  void addField(std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string name(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    // A repeat in the same spelling is joined: "a" and then "b" become "a, b". The map itself is
    // case-sensitive, which is why lookups go through findField().
    auto [it, fresh] = fields.emplace(name, value);
    if (!fresh) it->second += ", " + value;
  }

  // The header block of a final (non-1xx) response is complete: decide before any body.
  bool headersEnded() {
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return true;  // interim response; the real one follows
    // A redirect status without a Location gives nowhere to go, so it is treated as a final
    // response and its body is delivered.
    if (isRedirectStatus(status) && findField(fields, "Location")) {
      stop = Stop::Redirect;
      return false;
    }
    if (status >= 400) {
      stop = Stop::HTTPError;
      return false;
    }
    // An early refusal based on the announced length. Text that is no number parses as 0 and
    // passes; onBody() still counts what really arrives.
    if (const std::string* length = findField(fields, "Content-Length")) {
      unsigned long long n = std::strtoull(length->c_str(), nullptr, 10);
      if (n > transfer->maxBodyBytes) {
        stop = Stop::TooLarge;
        return false;
      }
      // The cap was checked just above, so a server cannot make this reserve more than
      // maxBodyBytes.
      if (n >= 1 && transfer->sinkFd < 0 && !transfer->stream.data) body.reserve(size_t(n));
    }
    if (transfer->stream.response) transfer->stream.response(status, fields);
    return true;
  }

  bool challenged() const {
    return (status == 401 && findField(fields, "WWW-Authenticate")) ||
           (status == 407 && findField(fields, "Proxy-Authenticate"));
  }

  static size_t onHeader(char* p, size_t size, size_t n, void* self) {
    Hop& hop = *static_cast<Hop*>(self);
    std::string_view line(p, size * n);
    // A status line opens a new header block, so fields of an interim 1xx response do not leak
    // into the final one.
    if (line.starts_with("HTTP/")) {
      hop.fields.clear();
    } else if (trim(line).empty()) {
      if (!hop.headersEnded()) return 0;  // ends the transfer at once
    } else {
      hop.addField(line);
    }
    return size * n;
  }

  static size_t onBody(char* p, size_t size, size_t n, void* self) {
    Hop& hop = *static_cast<Hop*>(self);
    size_t len = size * n;
    HTTPFetcher::Transfer& t = *hop.transfer;
    // Checked before the piece is stored: with a cap of 65536 and 65000 bytes received, a piece of
    // 1000 is refused whole. Redirect and error responses end at their headers, so only the final
    // body counts towards `received`.
    if (t.received.load() + len > t.maxBodyBytes) {
      hop.stop = Stop::TooLarge;
      return 0;
    }
    if (t.sinkFd >= 0) {
      if (!writeAll(t.sinkFd, p, len)) return 0;  // the transfer fails as a write error
    } else if (t.stream.data) {
      t.stream.data(p, len);
    } else {
      hop.body.insert(hop.body.end(), p, p + len);
    }
    t.received += len;
    if (t.onProgress) t.onProgress();
    return len;
  }
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

bool sameOrigin(const URLParts& a, const URLParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

bool isHTTP(const URLParts& p) { return p.scheme == "http" || p.scheme == "https"; }

bool schemeAllowed(const URLParts& p, const URLRequest& request) {
  return request.httpsOnly ? p.scheme == "https" : isHTTP(p);
}

// Drives one easy handle to its end through a multi handle, so that wake() can interrupt
// the wait at once.
CURLcode perform(HTTPFetcher::Transfer& t, CURL* easy) {
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  curl_multi_add_handle(multi, easy);
  t.setMulti(multi);
  // Stays the result when `abort` ends the loop before curl has delivered one.
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  int running = 1;
  while (!t.abort.load()) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (!running) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      break;
    }
    // Waits for socket activity, a wakeup or one second. A wakeup sent between the abort check and
    // this call is not lost: it makes the poll return at once.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // Withdrawn under the mutex before the cleanup, so that wake() on the other thread cannot use a
  // destroyed handle.
  t.setMulti(nullptr);
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  return result;
}

}  // namespace

void HTTPFetcher::Transfer::wake() {
  std::lock_guard<std::mutex> g(multiMutex_);
  // With no handle registered there is no wait to interrupt; the worker sees `abort` at its next
  // check.
  if (multi_) curl_multi_wakeup(multi_);
}

void HTTPFetcher::Transfer::setMulti(CURLM* m) {
  std::lock_guard<std::mutex> g(multiMutex_);
  multi_ = m;
}

void initCurlOnce() {
  // start() calls this before creating a worker, so curl's global state is ready before any thread
  // uses it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void runTransfer(HTTPFetcher::Transfer& t) {
  using Clock = std::chrono::steady_clock;
  // Zero, negative and NaN timeouts all fail the comparison and get the default. The limit of 1e6
  // seconds below keeps the conversion to clock ticks from overflowing.
  const double timeout = t.request.timeoutInterval > 0 ? t.request.timeoutInterval : URLRequest::kDefaultTimeout;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(timeout, 1e6)));
  // A request can lower the limit but not raise it: 25 becomes 10, and -1 becomes 0, which refuses
  // the first redirect.
  const int maxRedirects = std::clamp(t.request.maxRedirects, 0, HTTPFetcher::kMaxRedirects);
  auto origin = urlParts(t.request.url);
  if (!origin || !schemeAllowed(*origin, t.request)) {
    t.failureCode = kURLErrorBadURL;
    return;
  }
  std::string url = t.request.url;
  for (;; ++t.redirects) {
    auto here = urlParts(url);
    // Repeated for every hop, because a Location may name a scheme the request does not allow.
    if (!here || !schemeAllowed(*here, t.request)) {
      t.failureCode = kURLErrorBadURL;
      return;
    }
    if (here->scheme == "https" && t.stream.serverTrust && !t.stream.serverTrust(here->host, here->port, t.abort)) {
      // A hook may also answer false because it saw the cancellation; that is not recorded as a
      // refusal.
      if (!t.abort.load()) t.failureCode = kURLErrorUserCancelledAuthentication;
      return;
    }
    if (t.abort.load()) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Each hop gets what is left of the total: if the first took 20 of 60 seconds, the second has
    // 40000 ms. Zero must not reach CURLOPT_TIMEOUT_MS, where it means no limit.
    if (left <= 0) {
      t.failureCode = kURLErrorTimedOut;
      return;
    }
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
      t.failureCode = kURLErrorUnknown;
      return;
    }
    const bool toOrigin = sameOrigin(*here, *origin);
    curl_slist* list = nullptr;
    for (const auto& [name, value] : t.request.headerFields) {
      // Compared with the first URL, not the previous hop, so a chain that returns to the origin
      // sends the field there again.
      if (sameName(name, "Authorization") && !toOrigin) continue;
      if ((name + value).find_first_of("\r\n") != std::string::npos) continue;  // no smuggled fields
      // A failed append returns null and leaves the old list intact, so that field is dropped and
      // the list is still freed.
      if (curl_slist* grown = curl_slist_append(list, (name + ": " + value).c_str())) list = grown;
    }
    std::unique_ptr<curl_slist, SlistDeleter> headers(list);
    Hop hop;
    hop.easy = easy.get();
    hop.transfer = &t;
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    const char* protocols = t.request.httpsOnly ? "https" : "http,https";
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    // Redirects come back to the loop below, where scheme, trust hook and Authorization are
    // decided anew.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is no response of ours
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(left));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_CAINFO, t.caBundle.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Hop::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Hop::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
#if LIBCURL_VERSION_NUM >= 0x075700
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);  // never wait for a lingering name lookup
#endif
    CURLcode rc = perform(t, e);
    if (t.abort.load()) return;

    // Looked at before `rc`, since a callback that returns 0 makes curl report an error even for
    // an ordinary redirect.
    switch (hop.stop) {
      case Hop::Stop::Redirect: {
        // With a limit of 10, ten redirects are followed and the eleventh fails.
        if (t.redirects >= maxRedirects) {
          t.failureCode = kURLErrorUnknown;
          return;
        }
        // The field is present, since headersEnded() sets Redirect only after finding it. A
        // relative value resolves against the current hop.
        auto next = resolveURL(url, *findField(hop.fields, "Location"));
        if (!next) {
          t.failureCode = kURLErrorBadURL;
          return;
        }
        url = *next;
        continue;
      }
      case Hop::Stop::HTTPError:
        // A 401 with WWW-Authenticate becomes -1012; one without it stays 401.
        t.failureCode = hop.challenged() ? kURLErrorUserCancelledAuthentication : int64_t(hop.status);
        t.headerFields = std::move(hop.fields);
        return;
      case Hop::Stop::TooLarge:
        t.headerFields = std::move(hop.fields);
        t.failureCode = kURLErrorUnknown;
        return;
      case Hop::Stop::None:
        break;
    }
    if (rc != CURLE_OK) {
      t.failureCode = urlErrorForCurl(rc);
      return;
    }
    t.headerFields = std::move(hop.fields);
    // In the download and streaming forms nothing was collected, so this hands over an empty body.
    t.body = std::move(hop.body);
    return;
  }
}

}  // namespace ha
