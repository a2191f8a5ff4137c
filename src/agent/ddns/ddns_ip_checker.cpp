/*
 * Fetches a text from the address-check service and picks an IPv4 address out of it. wanIPAddress
 * forgets the stored address, fetches while the loop turns, and returns what the callback stored.
 * The fetch runs without the mutex, because the callback locks it to store the result and a
 * std::mutex cannot be locked twice by one thread.
 */
#include "agent/ddns/ddns_ip_checker.h"

#include <cctype>

#include "agent/ddns/fetch_and_wait.h"
#include "base/utf8.h"

namespace ha {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads one octet at `pos`; nothing for no digits or a value above 255.
std::optional<int> readOctet(std::string_view text, size_t& pos) {
  size_t start = pos;
  int value = 0;
  while (pos < text.size() && isDigit(text[pos])) {
    value = value * 10 + (text[pos] - '0');
    // Tested after each digit, so value cannot pass 255 * 10 + 9 = 2559 and a long run of digits
    // cannot overflow it.
    if (value > 255) return std::nullopt;
    ++pos;
  }
  if (pos == start) return std::nullopt;
  return value;
}

}  // namespace

VLDDNSIPChecker::VLDDNSIPChecker(std::string scheme, std::string serverName, std::string serverURL, RunLoop& loop)
    : loop_(loop),
      scheme_(std::move(scheme)),
      ipServerName_(std::move(serverName)),
      ipServerURL_(std::move(serverURL)) {}

std::optional<std::string> VLDDNSIPChecker::addressInReply(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size() && !isDigit(text[pos])) ++pos;
  if (pos == text.size()) return std::nullopt;
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
      out += '.';
    }
    auto octet = readOctet(text, pos);
    if (!octet) return std::nullopt;
    out += std::to_string(*octet);
  }
  return out;
}

std::optional<std::string> VLDDNSIPChecker::wanIPAddress() {
  setIpAddress(std::nullopt);
  std::string url;
  {
    std::lock_guard<std::mutex> g(mutex_);
    url = scheme_ + "://" + ipServerName_ + ipServerURL_;
  }
  fetchingInProgress_ = true;
  if (!fetchAndWait(loop_, URLRequest{url, {}, kTimeout}, [this](HTTPFetcher& f) { receiveResponse(f); }))
    fetchingInProgress_ = false;
  return ipAddress();
}

void VLDDNSIPChecker::receiveResponse(HTTPFetcher& fetcher) {
  std::optional<std::string> address;
  if (const auto& data = fetcher.data()) {
    std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
    // Text that is not UTF-8 or holds no address leaves the result unset, and that is what gets
    // stored.
    if (isValidUtf8(text)) address = addressInReply(text);
  }
  setIpAddress(std::move(address));
  fetchingInProgress_ = false;
}

std::optional<std::string> VLDDNSIPChecker::ipAddress() const {
  std::lock_guard<std::mutex> g(mutex_);
  return ipAddress_;
}
void VLDDNSIPChecker::setIpAddress(std::optional<std::string> address) {
  std::lock_guard<std::mutex> g(mutex_);
  ipAddress_ = std::move(address);
}
std::string VLDDNSIPChecker::ipServerName() const {
  std::lock_guard<std::mutex> g(mutex_);
  return ipServerName_;
}

}  // namespace ha
