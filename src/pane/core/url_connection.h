#pragma once
// An asynchronous URL connection: one GET (the HTTP fetcher's rules: https only when the
// request says so, certificates always verified), whose progress is told to a delegate on
// a run loop as it happens: a server-trust challenge before each https host is connected
// to, the response, each piece of data, and then either the failure or the end of the
// loading.
//
// Threads: the connection belongs to the thread that turns its loop; every delegate call
// comes there, in the order of the events. A server-trust challenge holds the transfer
// until the delegate has answered it, so that loop must be turned while a connection runs.
// The delegate must outlive the connection.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "agent/ddns/http_fetcher.h"
#include "agent/ddns/url_request.h"
#include "base/errors.h"
#include "platform/run_loop.h"

namespace ha {

class URLConnection;

// What a connection asks of its delegate before an https host is connected to.
struct URLAuthenticationChallenge {
  static constexpr const char* kServerTrust = "NSURLAuthenticationMethodServerTrust";
  std::string authenticationMethod = kServerTrust;
  std::string host;
  int port = 0;
};

// How a delegate answers a challenge. A server's certificate is verified against the
// system's certificate authorities whichever of the first two it is: trusting a host never
// lets an unverified certificate through.
enum class URLChallengeDisposition { UseCredential, ContinueWithoutCredential, Cancel };

struct URLResponse {
  std::string url;  // the request's address
  long statusCode = 0;
  std::map<std::string, std::string> headerFields;
};

// The errors of a failed connection: domain kURLErrorDomain, a kURLError* code or an HTTP
// status of 400 or more.
inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";

class URLConnectionDelegate {
 public:
  virtual ~URLConnectionDelegate() = default;
  virtual URLChallengeDisposition connectionWillSendRequestForAuthenticationChallenge(
      URLConnection& connection, const URLAuthenticationChallenge& challenge) = 0;
  virtual void connectionDidReceiveResponse(URLConnection& connection, const URLResponse& response) = 0;
  virtual void connectionDidReceiveData(URLConnection& connection, std::span<const uint8_t> data) = 0;
  virtual void connectionDidFailWithError(URLConnection& connection, const Error& error) = 0;
  virtual void connectionDidFinishLoading(URLConnection& connection) = 0;
};

class URLConnection {
 public:
  URLConnection(URLRequest request, URLConnectionDelegate& delegate, RunLoop& loop);
  ~URLConnection();  // cancels
  URLConnection(const URLConnection&) = delete;
  URLConnection& operator=(const URLConnection&) = delete;

  // False, with no delegate call ever, when the connection cannot be started or has been.
  bool start();
  // No delegate call after this.
  void cancel();

  // True once the delegate was told of the failure or of the end.
  bool ended() const { return ended_; }
  // Redirects followed; final once ended.
  int redirectCount() const { return redirectCount_; }

  struct Shared;  // the worker's side of the connection

 private:
  void finish(HTTPFetcher& fetcher);

  URLRequest request_;
  URLConnectionDelegate& delegate_;
  RunLoop& loop_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<HTTPFetcher> fetcher_;
  bool ended_ = false;
  int redirectCount_ = 0;
};

}  // namespace ha
