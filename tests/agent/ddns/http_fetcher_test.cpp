// labels: integration concurrency
#include "agent/ddns/http_fetcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/ddns/fetch_and_wait.h"
#include "agent/ddns/local_https_server.h"

namespace ha {
namespace {

using test::LocalHTTPSServer;

// The values index the listener list given to LocalHTTPSServer in SetUpTestSuite, so both must
// keep the same order. They are also compared with the listener number in the server's request
// log.
enum Listener : size_t { kTrusted, kOtherHost, kUntrusted, kPlain };

// All tests share one server process. Each test installs its own script before fetching, which
// replaces the previous one, while the request log keeps growing. Tests that look at the log
// therefore note its size first and count from there.
class HTTPFetcherTest : public ::testing::Test {
 protected:
  // Building the server blocks until the child process reports ready or its output ends, and it
  // also installs the CA bundle that the trusted listeners depend on. Doing this once per suite
  // saves that wait in each test.
  static void SetUpTestSuite() {
    server_ =
        new LocalHTTPSServer({"127.0.0.1:trusted", "127.0.0.2:trusted", "127.0.0.1:untrusted", "127.0.0.1:plain"});
  }
  static void TearDownTestSuite() {
    // The destructor terminates the child process and waits for it, so the server does not outlive
    // the suite.
    delete server_;
    server_ = nullptr;
  }
  // Ready means that as many ports were reported as listeners were asked for. If the server did
  // not start, the fatal assertion keeps the test body from running and from asking for the URL of
  // a listener without a port.
  void SetUp() override { ASSERT_TRUE(server_->ready()); }

  // An absent body and an empty one are different results: a 200 with no content gives an empty
  // string, a 404 gives no body. A failureCode of 0 is also the initial value, so it means success
  // only together with calls being 1.
  struct Outcome {
    int calls = 0;
    int64_t failureCode = 0;
    std::optional<std::string> body;
    std::map<std::string, std::string> headers;
  };

  // Runs one fetch to its end on a loop of the test's thread, then turns the loop a little
  // longer so that a second callback would be seen.
  Outcome fetch(URLRequest request) {
    // The loop and the outcome are declared before the fetcher, so they are destroyed after it.
    // The fetcher uses the loop, and its callback writes to the outcome by reference.
    RunLoop loop;
    Outcome out;
    HTTPFetcher fetcher(
        std::move(request),
        [&](HTTPFetcher& f) {
          // Body and headers are copied out here because the fetcher no longer holds the body once
          // the callback has returned.
          ++out.calls;
          out.failureCode = f.failureCode();
          if (f.data()) out.body = std::string(f.data()->begin(), f.data()->end());
          if (f.responseHeaderFields()) out.headers = *f.responseHeaderFields();
        },
        loop);
    EXPECT_TRUE(fetcher.start());
    // The wait is bounded at 3000 turns of 0.01 s, about 30 s, well above the default timeout of
    // 10 s. A fetch that never reports thus ends as calls == 0 instead of blocking the suite.
    for (int i = 0; i < 3000 && out.calls == 0; ++i) loop.runFor(0.01);
    loop.runFor(0.05);
    EXPECT_FALSE(fetcher.data()) << "the body is released after the callback";
    return out;
  }

  Outcome fetch(const std::string& url, double timeout = 10) { return fetch(URLRequest{url, {}, timeout}); }

  static Value reply(int status, const std::string& body = "", Value::Dictionary headers = {}) {
    Value r = Value::dictionary();
    r.set("status", status);
    r.set("body", body);
    r.set("headers", Value(std::move(headers)));
    return r;
  }

  static LocalHTTPSServer* server_;
};

LocalHTTPSServer* HTTPFetcherTest::server_ = nullptr;

TEST_F(HTTPFetcherTest, RepliesEndAsTheTableSays) {
  // The limit is inclusive: a body of exactly kMaxBodyBytes arrives whole, and one byte more fails
  // the fetch with no body.
  const std::string big(HTTPFetcher::kMaxBodyBytes, 'x');
  Value chunkedTooBig = Value::dictionary();
  chunkedTooBig.set("bodySize", int(HTTPFetcher::kMaxBodyBytes + 1));
  // A chunked reply carries no Content-Length, so its excess size shows only while the bytes
  // arrive. It must end with the same code as the reply sent without chunking.
  chunkedTooBig.set("chunked", Value::boolean(true));
  Value tooBig = Value::dictionary();
  tooBig.set("bodySize", int(HTTPFetcher::kMaxBodyBytes + 1));
  Value script = Value::dictionary();
  script.set("/ok", reply(200, "hello", {{"X-Test", "yes"}}));
  script.set("/empty", reply(200));
  script.set("/missing", reply(404, "error page"));
  script.set("/server-error", reply(503, "try later"));
  script.set("/challenge", reply(401, "who are you", {{"WWW-Authenticate", "Basic realm=\"x\""}}));
  script.set("/unauthorized", reply(401, "no"));
  script.set("/limit", reply(200, big));
  script.set("/too-big", tooBig);
  script.set("/too-big-chunked", chunkedTooBig);
  server_->script(script);

  // Error statuses become the failure code themselves and their bodies are withheld, so 404 with
  // "error page" gives 404 and no body. A 401 depends on its headers: with WWW-Authenticate it
  // ends as a cancelled authentication, without it as plain 401.
  struct Case {
    std::string url;
    int64_t failureCode;
    std::optional<std::string> body;
  } cases[] = {
      {server_->url(kTrusted, "/ok"), 0, "hello"},
      {server_->url(kPlain, "/ok"), 0, "hello"},
      {server_->url(kTrusted, "/empty"), 0, ""},
      {server_->url(kTrusted, "/missing"), 404, std::nullopt},
      {server_->url(kTrusted, "/server-error"), 503, std::nullopt},
      {server_->url(kTrusted, "/challenge"), kURLErrorUserCancelledAuthentication, std::nullopt},
      {server_->url(kTrusted, "/unauthorized"), 401, std::nullopt},
      {server_->url(kTrusted, "/limit"), 0, big},
      {server_->url(kTrusted, "/too-big"), kURLErrorUnknown, std::nullopt},
      {server_->url(kTrusted, "/too-big-chunked"), kURLErrorUnknown, std::nullopt},
      {server_->url(kUntrusted, "/ok"), kURLErrorServerCertificateUntrusted, std::nullopt},
      {"https://127.0.0.1:1/ok", kURLErrorCannotConnectToHost, std::nullopt},
      {"ftp://127.0.0.1/ok", kURLErrorBadURL, std::nullopt},
      {"no url at all", kURLErrorBadURL, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Even a malformed URL goes through the callback: fetch() expects start() to return true, and
    // the error then arrives as the single call.
    Outcome out = fetch(c.url);
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.failureCode, c.failureCode);
    EXPECT_EQ(out.body, c.body);
  }
  EXPECT_EQ(fetch(server_->url(kTrusted, "/ok")).headers["X-Test"], "yes");
}

TEST_F(HTTPFetcherTest, HangingServerTimesOut) {
  Value hang = Value::dictionary();
  hang.set("hang", Value::boolean(true));
  Value script = Value::dictionary();
  script.set("/hang", hang);
  server_->script(script);
  // The 0.3 s timeout lies far below the 30 s that fetch() waits, so the fetcher's own timeout has
  // to end this request.
  Outcome out = fetch(server_->url(kTrusted, "/hang"), 0.3);
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.failureCode, kURLErrorTimedOut);
  EXPECT_FALSE(out.body);
}

TEST_F(HTTPFetcherTest, RedirectsKeepAuthorizationAtTheirOriginOnly) {
  Value script = Value::dictionary();
  script.set("/start", reply(302, "", {{"Location", "/same"}}));
  // The first redirect is relative and stays on the same origin. This one names another address
  // that is also trusted, so the change of origin is what matters here and not a certificate
  // failure.
  script.set("/same", reply(307, "", {{"Location", server_->url(kOtherHost, "/elsewhere")}}));
  script.set("/elsewhere", reply(200, "arrived"));
  server_->script(script);
  size_t before = server_->requests().size();

  URLRequest request{server_->url(kTrusted, "/start")};
  request.setValue("Basic c2VjcmV0", "Authorization");
  request.setValue("Tester", "User-Agent");
  Outcome out = fetch(request);
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.failureCode, 0);
  EXPECT_EQ(out.body, "arrived");

  Value::Array seen = server_->requests();
  // This is a fatal assertion because the loop below indexes three entries past the old size and
  // would run off the array if fewer had been logged.
  ASSERT_EQ(seen.size(), before + 3);
  struct Expect {
    const char* path;
    int listener;
    bool authorized;
  } hops[] = {{"/start", kTrusted, true}, {"/same", kTrusted, true}, {"/elsewhere", kOtherHost, false}};
  for (size_t i = 0; i < 3; ++i) {
    const Value& r = seen[before + i];
    SCOPED_TRACE(hops[i].path);
    EXPECT_EQ(r.find("path")->stringValue(), hops[i].path);
    EXPECT_EQ(r.find("listener")->intValue(), hops[i].listener);
    // The log is searched by lower-case header names. User-Agent is checked on the same hops to
    // show that Authorization alone is dropped when the origin changes, not the caller's headers
    // in general.
    EXPECT_EQ(r.find("headers")->find("authorization") != nullptr, hops[i].authorized);
    EXPECT_EQ(r.find("headers")->find("user-agent")->stringValue(), "Tester");
  }
}

TEST_F(HTTPFetcherTest, RedirectsEndAfterTen) {
  Value script = Value::dictionary();
  // Each entry points to the next, so starting at /rN takes 11 - N redirects to reach /r11: ten
  // from /r1, which is allowed, and eleven from /r0, which is not.
  for (int i = 0; i < 11; ++i)
    script.set("/r" + std::to_string(i), reply(302, "", {{"Location", "/r" + std::to_string(i + 1)}}));
  script.set("/r11", reply(200, "end"));
  script.set("/bad-scheme", reply(302, "", {{"Location", "file:///etc/passwd"}}));
  server_->script(script);
  EXPECT_EQ(fetch(server_->url(kTrusted, "/r1")).body, "end");  // ten redirects
  EXPECT_EQ(fetch(server_->url(kTrusted, "/r0")).failureCode, kURLErrorUnknown);
  EXPECT_EQ(fetch(server_->url(kTrusted, "/bad-scheme")).failureCode, kURLErrorBadURL);
}

TEST_F(HTTPFetcherTest, RequestsMayAllowFewerRedirectsAndHTTPSAlone) {
  Value script = Value::dictionary();
  // Starting at /sN takes 4 - N redirects to reach /s4: three from /s1, which a maximum of 3
  // allows, and four from /s0, which it does not.
  for (int i = 0; i < 4; ++i)
    script.set("/s" + std::to_string(i), reply(302, "", {{"Location", "/s" + std::to_string(i + 1)}}));
  script.set("/s4", reply(200, "end"));
  script.set("/to-plain", reply(302, "", {{"Location", server_->url(kPlain, "/s4")}}));
  server_->script(script);

  // The redirects field is the count reported at the end. A redirect over the maximum is not
  // counted, so /s0 with a maximum of 3 stops at 3. One refused for its scheme is counted, so
  // /to-plain with httpsOnly gives 1. A maximum of -1 refuses the first redirect just as 0 does.
  struct Case {
    std::string url;
    int maxRedirects;
    bool httpsOnly;
    int64_t failureCode;
    int redirects;
  } cases[] = {
      {server_->url(kTrusted, "/s1"), 3, false, 0, 3},
      {server_->url(kTrusted, "/s0"), 3, false, kURLErrorUnknown, 3},
      {server_->url(kTrusted, "/s4"), 0, true, 0, 0},
      {server_->url(kTrusted, "/s3"), 0, false, kURLErrorUnknown, 0},
      {server_->url(kTrusted, "/s0"), -1, false, kURLErrorUnknown, 0},
      {server_->url(kTrusted, "/to-plain"), 3, false, 0, 1},
      {server_->url(kTrusted, "/to-plain"), 3, true, kURLErrorBadURL, 1},
      {server_->url(kPlain, "/s4"), 3, true, kURLErrorBadURL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " max " + std::to_string(c.maxRedirects) + (c.httpsOnly ? " https only" : ""));
    URLRequest request{c.url, {}, 10};
    request.maxRedirects = c.maxRedirects;
    request.httpsOnly = c.httpsOnly;
    size_t before = server_->requests().size();
    RunLoop loop;
    // Starting at -1 keeps a callback that never ran from looking like a fetch without redirects.
    int redirects = -1;
    Outcome out;
    ASSERT_TRUE(fetchAndWait(loop, request, [&](HTTPFetcher& f) {
      out.failureCode = f.failureCode();
      if (f.data()) out.body = std::string(f.data()->begin(), f.data()->end());
      redirects = f.redirectCount();
    }));
    EXPECT_EQ(out.failureCode, c.failureCode);
    EXPECT_EQ(out.body, c.failureCode == 0 ? std::optional<std::string>("end") : std::nullopt);
    EXPECT_EQ(redirects, c.redirects);
    // A refused hop is never contacted: the plain listener sees nothing of https-only fetches.
    if (c.httpsOnly)
      for (size_t i = before; i < server_->requests().size(); ++i) {
        EXPECT_NE(server_->requests()[i].find("listener")->intValue(), int(kPlain));
      }
  }
}

TEST_F(HTTPFetcherTest, CancelAndDestructionSilenceTheAction) {
  Value hang = Value::dictionary();
  hang.set("hang", Value::boolean(true));
  Value script = Value::dictionary();
  script.set("/hang", hang);
  script.set("/ok", reply(200, "hello"));
  server_->script(script);

  RunLoop loop;
  int calls = 0;
  auto count = [&](HTTPFetcher&) { ++calls; };
  {
    HTTPFetcher cancelled(server_->url(kTrusted, "/hang"), 10, count, loop);
    ASSERT_TRUE(cancelled.start());
    // Turning the loop briefly gives the transfer time to get under way, so that cancel() meets a
    // running request.
    loop.runFor(0.05);
    cancelled.cancel();
    auto destroyed = std::make_unique<HTTPFetcher>(server_->url(kTrusted, "/hang"), 10, count, loop);
    ASSERT_TRUE(destroyed->start());
    loop.runFor(0.05);
    destroyed.reset();
    // Finished on the worker but not yet delivered: cancelling still silences it.
    HTTPFetcher finished(server_->url(kTrusted, "/ok"), 10, count, loop);
    ASSERT_TRUE(finished.start());
    // This sleeps for about a second without turning the loop. The worker can finish, but the
    // result cannot be delivered on this thread before cancel() is called.
    for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    finished.cancel();
    EXPECT_FALSE(finished.start()) << "a fetcher runs once";
  }
  // The loop runs again after all three fetchers are gone, so a delivery still queued for one of
  // them would show up in the count.
  loop.runFor(0.1);
  EXPECT_EQ(calls, 0);

  // close() during the transfer reports once, with nothing loaded.
  HTTPFetcher closed(
      server_->url(kTrusted, "/hang"), 10,
      [&](HTTPFetcher& f) {
        ++calls;
        EXPECT_EQ(f.failureCode(), 0);
        EXPECT_FALSE(f.data());
      },
      loop);
  ASSERT_TRUE(closed.start());
  loop.runFor(0.05);
  closed.close();
  // The second close() must do nothing. The count was still 0 before this fetcher, so a final
  // value of 1 means exactly one report.
  closed.close();
  loop.runFor(0.1);
  EXPECT_EQ(calls, 1);
}

// The streaming form, told on the worker: each https hop's host before it is connected to,
// the final response alone (not the redirect), every piece of the body in order, which is
// then not kept. A host refused stops the fetch before anything is sent there; a hook that
// waits for an answer ends when the fetcher is destroyed.
TEST_F(HTTPFetcherTest, TheStreamingFormTellsHostsTheResponseAndThePiecesAsTheyCome) {
  const std::string body(40000, 'p');
  Value script = Value::dictionary();
  script.set("/start", reply(302, "", {{"Location", server_->url(kOtherHost, "/elsewhere")}}));
  script.set("/elsewhere", reply(200, body));
  server_->script(script);

  // The hooks write from the worker while the test reads on its own thread, hence the mutex. Each
  // hook holds a shared pointer, so the record lives as long as any hook that may still use it.
  struct Told {
    std::mutex mutex;
    std::vector<std::string> hosts;
    std::vector<long> statuses;
    std::string data;
  };
  struct Case {
    const char* what;
    const char* refusedHost;  // nullptr: none
    int64_t failure;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {"both hosts allowed", nullptr, 0, {"127.0.0.1", "127.0.0.2"}},
      {"the redirect's host refused", "127.0.0.2", kURLErrorUserCancelledAuthentication, {"127.0.0.1", "127.0.0.2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto told = std::make_shared<Told>();
    HTTPFetcher::StreamHooks hooks;
    hooks.serverTrust = [told, refused = std::string(c.refusedHost ? c.refusedHost : "")](
                            const std::string& host, int, const std::atomic<bool>&) {
      std::lock_guard<std::mutex> g(told->mutex);
      // The host is recorded before the answer is given, so a refused host appears in the list
      // too. That is why both cases expect the same two hosts.
      told->hosts.push_back(host);
      return host != refused;
    };
    hooks.response = [told](long status, const std::map<std::string, std::string>&) {
      std::lock_guard<std::mutex> g(told->mutex);
      told->statuses.push_back(status);
    };
    hooks.data = [told](const char* bytes, size_t length) {
      std::lock_guard<std::mutex> g(told->mutex);
      told->data.append(bytes, length);
    };
    RunLoop loop;
    int calls = 0;
    int64_t failure = -99;
    // It starts as true so that the check below fails if the callback never sets it.
    bool kept = true;
    const size_t before = server_->requests().size();
    HTTPFetcher fetcher(server_->url(kTrusted, "/start"), 10,
                        [&](HTTPFetcher& f) {
                          ++calls;
                          failure = f.failureCode();
                          kept = f.data().has_value() && !f.data()->empty();
                        },
                        loop);
    // The hooks are set before start(), because the worker may ask about the first host as soon as
    // the fetch runs.
    fetcher.setStreamHooks(hooks);
    ASSERT_TRUE(fetcher.start());
    for (int i = 0; i < 3000 && calls == 0; ++i) loop.runFor(0.01);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(failure, c.failure);
    EXPECT_FALSE(kept) << "the streamed body is not kept";
    std::lock_guard<std::mutex> g(told->mutex);
    EXPECT_EQ(told->hosts, c.hosts);
    // Without a refusal the server sees /start and /elsewhere. With the second host refused it
    // sees /start alone, and neither a status nor any data is told, since the 302 itself is not
    // passed to the response hook.
    EXPECT_EQ(server_->requests().size(), before + (c.refusedHost ? 1 : 2));
    EXPECT_EQ(told->statuses, c.refusedHost ? std::vector<long>{} : std::vector<long>{200});
    EXPECT_EQ(told->data, c.refusedHost ? "" : body);
  }

  std::atomic<bool> waiting{false}, sawCancel{false};
  HTTPFetcher::StreamHooks waits;
  // This hook holds the worker until the cancel flag is set. It captures locals by reference, so
  // it must have returned before they go out of scope.
  waits.serverTrust = [&](const std::string&, int, const std::atomic<bool>& cancelled) {
    waiting = true;
    while (!cancelled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sawCancel = true;
    return true;
  };
  RunLoop loop;
  {
    HTTPFetcher awaitingAnswer(server_->url(kTrusted, "/start"), 10, [](HTTPFetcher&) { ADD_FAILURE(); }, loop);
    awaitingAnswer.setStreamHooks(waits);
    // The test then waits until the hook has been entered, so that leaving the block destroys the
    // fetcher while its worker is still held there.
    ASSERT_TRUE(awaitingAnswer.start());
    while (!waiting.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Nothing waits between the end of the block and this check, so it holds only if the destructor
  // both sets the flag and waits for the hook to get past it.
  EXPECT_TRUE(sawCancel.load());
  loop.runFor(0.05);
}

TEST_F(HTTPFetcherTest, ActionMayDestroyTheFetcher) {
  Value script = Value::dictionary();
  script.set("/ok", reply(200, "hello"));
  server_->script(script);
  RunLoop loop;
  // The pointer is declared before the fetcher is made so that the callback can reset it. It also
  // serves as the sign of completion for the loop below, which ends once it is null.
  std::unique_ptr<HTTPFetcher> fetcher;
  std::string body;
  fetcher = std::make_unique<HTTPFetcher>(
      server_->url(kTrusted, "/ok"), 10,
      [&](HTTPFetcher& f) {
        // The body has to be copied before the reset, because f refers to the object that the
        // reset destroys and must not be touched afterwards.
        body.assign(f.data()->begin(), f.data()->end());
        fetcher.reset();
      },
      loop);
  ASSERT_TRUE(fetcher->start());
  for (int i = 0; i < 1000 && fetcher; ++i) loop.runFor(0.01);
  EXPECT_FALSE(fetcher);
  EXPECT_EQ(body, "hello");
}

}  // namespace
}  // namespace ha
