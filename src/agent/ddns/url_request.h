#pragma once
// A GET request as the HTTP fetcher takes it, and the failure codes it reports. The codes
// are the URL-loading codes the rest of the product (and the settings application) already
// knows by number.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ha {

inline constexpr int64_t kURLErrorUnknown = -1;
inline constexpr int64_t kURLErrorBadURL = -1000;
inline constexpr int64_t kURLErrorTimedOut = -1001;
inline constexpr int64_t kURLErrorCannotFindHost = -1003;
inline constexpr int64_t kURLErrorCannotConnectToHost = -1004;
inline constexpr int64_t kURLErrorNetworkConnectionLost = -1005;
inline constexpr int64_t kURLErrorUserCancelledAuthentication = -1012;
inline constexpr int64_t kURLErrorServerCertificateUntrusted = -1202;

struct URLRequest {
  static constexpr double kDefaultTimeout = 60;
  static constexpr int kDefaultMaxRedirects = 10;

  std::string url;
  // Sent in this order. An "Authorization" field goes only to the origin of `url`.
  std::vector<std::pair<std::string, std::string>> headerFields;
  // Seconds for the whole fetch, redirects included.
  double timeoutInterval = kDefaultTimeout;
  // Redirects the fetch follows before it fails; never more than the default.
  int maxRedirects = kDefaultMaxRedirects;
  // Every hop, the first included, must be https: a plain-http URL or redirect fails the
  // fetch (kURLErrorBadURL) before anything is sent to it.
  bool httpsOnly = false;

  // Replaces a field of the same name (names compare without regard to case).
  void setValue(std::string value, std::string_view field);
};

}  // namespace ha
