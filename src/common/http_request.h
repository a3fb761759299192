// One-shot HTTP requests (host synchronisation) on libcurl.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/result.h"

namespace common {

struct RequestOption {
  // Limit for the whole exchange, from sending the request to the end of the reply body,
  // in nanoseconds. Zero or less: no limit.
  int64_t Timeout = 30'000'000'000;
};

// Sends one request and reads the whole reply. The method is upper-cased; the body is sent
// only when it is not empty; each header goes out once under its canonical name ("sign" ->
// "Sign"). Redirects are not followed and no proxy is used (peers are on the local network).
// Returns the body of a 200 reply. Any other status fails with "服务器错误状态码为" and the
// status line text ("500 Internal Server Error"); a transport failure (no connection, time
// limit) fails with the transport's error text. Any thread may call it.
Result<std::string> HttpSingleRequest(std::string_view url, std::string_view method,
                                      const std::map<std::string, std::string>& headers,
                                      std::string_view body, const RequestOption& option = {});

// "kivra-client-time" -> "Kivra-Client-Time": the first letter and every letter after '-'
// upper-case, the other letters lower-case.
std::string CanonicalHeaderKey(std::string_view key);

// The standard reason phrase of a status code ("Not Found"), "" for an unknown code.
std::string_view StatusReasonPhrase(long code);

// Initialises libcurl for the process exactly once; safe from any thread. Every user of
// libcurl calls it before its first easy handle.
void EnsureCurlInitialized();

}  // namespace common
