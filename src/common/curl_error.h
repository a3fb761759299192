// How a libcurl transfer failed, as an error with a kind: the HTTP clients (host exchanges,
// the command line's bridge calls, downloads) all tell "the host did not answer" from other
// failures the same way.
#pragma once

#include <curl/curl.h>

#include "base/result.h"

namespace common {

// kUnreachable for the ends that mean the other host could not be reached or stopped
// answering (no such name, refused or unrouted connection, time limit, connection dropped
// mid-reply); kOther for the rest (a callback's abort, a bad address, no memory).
base::ErrorKind KindOfCurlCode(CURLcode code);

// The error of a transfer that ended with `code`: the detailed text curl wrote into
// `errorBuffer` (CURLOPT_ERRORBUFFER), or its general text for the code when it wrote none.
base::Error CurlError(CURLcode code, const char* errorBuffer);

// The kind of a reply's status other than 200: kNotFound for 404, kExpired for 410 (what the
// peer API answers for a share it no longer has, or one that expired), kOther otherwise.
base::ErrorKind KindOfStatus(long status);

}  // namespace common
