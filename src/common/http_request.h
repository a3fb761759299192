// One-shot HTTP requests (host synchronisation) on libcurl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace common {

struct RequestOption {
  // Limit for the whole exchange, from sending the request to the end of the reply body,
  // in nanoseconds. Zero or less: no limit.
  int64_t Timeout = 30'000'000'000;
  // Most reply body bytes taken; more end the exchange with kReplyTooLarge. Zero: no limit.
  size_t MaxReplyBytes = 0;
};

// The failure of an exchange whose reply body went past RequestOption::MaxReplyBytes.
inline constexpr std::string_view kReplyTooLarge = "回复内容超过限制";

// Sends one request and reads the whole reply. The method is upper-cased; the body is sent
// only when it is not empty; each header goes out once under its canonical name ("sign" ->
// "Sign"). Redirects are not followed and no proxy is used (peers are on the local network).
// Returns the body of a 200 reply. Any other status fails with "服务器错误状态码为" and the
// status line text ("500 Internal Server Error"), of the status's kind (KindOfStatus); a
// transport failure (no connection, time limit) fails with the transport's error text, of kind
// kUnreachable when the host could not be reached or stopped answering (curl_error.h). Any
// thread may call it.
base::Result<std::string> HttpSingleRequest(std::string_view url, std::string_view method,
                                            const std::map<std::string, std::string>& headers,
                                            std::string_view body,
                                            const RequestOption& option = {});

// The same exchange, but the body of a 200 reply is handed to `read` as a stream that fills
// while the reply arrives, so a reply is never held whole: `read` sees the bytes as they come
// and may stop early (the rest is then not fetched). Failures as HttpSingleRequest; a body past
// MaxReplyBytes ends the stream early and the result is kReplyTooLarge; a time limit that runs
// out while `read` waits likewise ends the stream and is the result. Otherwise `read`'s own
// error is the result.
base::Error HttpStreamRequest(std::string_view url, std::string_view method,
                              const std::map<std::string, std::string>& headers,
                              std::string_view body, const RequestOption& option,
                              const std::function<base::Error(std::istream&)>& read);

// "kivra-client-time" -> "Kivra-Client-Time": the first letter and every letter after '-'
// upper-case, the other letters lower-case.
std::string CanonicalHeaderKey(std::string_view key);

// The standard reason phrase of a status code ("Not Found"), "" for an unknown code.
std::string_view StatusReasonPhrase(long code);

// Initialises libcurl for the process exactly once; safe from any thread. Every user of
// libcurl calls it before its first easy handle.
void EnsureCurlInitialized();

}  // namespace common
