#pragma once
// The blocking style of the dynamic-DNS classes: start a fetch, then keep the caller's run
// loop turning (0.01 s slices, 1 ms pauses) until its completion has run, so that timers
// and other callbacks of that loop are served meanwhile.
#include "agent/ddns/http_fetcher.h"

namespace ha {

// Calls `onReply` with the finished fetcher before returning. False, without any call,
// when the fetch could not be started.
bool fetchAndWait(RunLoop& loop, URLRequest request, const HTTPFetcher::Action& onReply);

}  // namespace ha
