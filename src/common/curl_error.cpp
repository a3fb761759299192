/*
 * Maps libcurl result codes and HTTP statuses to error kinds, so callers can tell a host that did
 * not answer from other failures.
 */
#include "common/curl_error.h"

#include <string>

namespace common {

base::ErrorKind KindOfCurlCode(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    // A transfer cut short counts as the connection dropping mid-reply.
    case CURLE_PARTIAL_FILE:
      return base::ErrorKind::kUnreachable;
    default:
      return base::ErrorKind::kOther;
  }
}

base::Error CurlError(CURLcode code, const char* errorBuffer) {
  // An empty buffer counts as none written, so curl's general text for the code is used.
  std::string text = errorBuffer != nullptr && errorBuffer[0] != '\0'
                         ? std::string(errorBuffer)
                         : std::string(curl_easy_strerror(code));
  return base::Error(KindOfCurlCode(code), std::move(text));
}

base::ErrorKind KindOfStatus(long status) {
  switch (status) {
    case 404:
      return base::ErrorKind::kNotFound;
    case 410:
      return base::ErrorKind::kExpired;
    default:
      return base::ErrorKind::kOther;
  }
}

}  // namespace common
