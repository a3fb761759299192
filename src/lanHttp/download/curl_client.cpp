#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>

#include "common/curl_error.h"
#include "common/curl_handle.h"
#include "common/http_request.h"
#include "lanHttp/download/transport.h"
#include "protocol/protocol.h"

namespace lanHttp::download {
namespace {

// Each received piece goes to the file as it is, so large pieces mean few writes, progress
// updates and stop checks per GiB; 1 MiB per routine keeps five routines' memory small.
constexpr long kReceiveBufferBytes = 1024 * 1024;

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

// A header line "Name: value\r\n" as its two halves; false for the status line and the
// blank line that ends the headers.
bool SplitHeader(std::string_view line, std::string_view& name, std::string_view& value) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  name = Trim(line.substr(0, colon));
  value = Trim(line.substr(colon + 1));
  return true;
}

// Common settings of both exchanges. `headers` keeps the list alive for the exchange.
common::CurlEasy NewHandle(const std::string& url, const HeaderMap& headers,
                           uint32_t timeoutSeconds, common::CurlHeaderList& list,
                           char* errorBuffer) {
  common::EnsureCurlInitialized();
  common::CurlEasy handle(curl_easy_init());
  if (!handle) return handle;
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));
  // A peer that accepts and then goes silent fails the exchange long before the whole limit.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, DownloadClient::kStallSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, DownloadClient::kStallSeconds);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_slist* raw = nullptr;
  for (const auto& [name, value] : headers) {
    const std::string line = common::CanonicalHeaderKey(name) + ": " + value;
    raw = curl_slist_append(raw, line.c_str());
  }
  // No content type and no 100-continue round trip: the peer expects neither.
  raw = curl_slist_append(raw, "Content-Type:");
  raw = curl_slist_append(raw, "Expect:");
  list.reset(raw);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, raw);
  return handle;
}

struct HeadState {
  HeadReply reply;
  const KeepWaiting* keepWaiting = nullptr;
};

// libcurl calls this at least once a second for as long as the exchange lasts, even while it
// waits for a connection or the reply: the point where a stop request reaches it.
int OnHeadProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* state = static_cast<HeadState*>(user);
  return (*state->keepWaiting)() ? 0 : 1;
}

size_t OnHeadHeader(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<HeadState*>(user);
  std::string_view name, value;
  if (SplitHeader(std::string_view(data, size * count), name, value)) {
    if (EqualsNoCase(name, protocol::kHeaderLastModified))
      state->reply.lastModified = std::string(value);
    if (EqualsNoCase(name, "Content-Length")) state->reply.contentLength = std::string(value);
  }
  return size * count;
}

struct PostState {
  CURL* handle = nullptr;
  DataReceiver* receiver = nullptr;
  bool replied = false;
  bool abandoned = false;
};

size_t OnPostHeader(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<PostState*>(user);
  const std::string_view line(data, size * count);
  if (line != "\r\n" && line != "\n") return size * count;
  long status = 0;
  curl_easy_getinfo(state->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return size * count;  // an interim reply; the real one follows
  state->replied = true;
  if (!state->receiver->OnReply(status)) {
    state->abandoned = true;
    return 0;
  }
  return size * count;
}

size_t OnPostData(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<PostState*>(user);
  if (!state->receiver->OnData(data, size * count)) {
    state->abandoned = true;
    return 0;
  }
  return size * count;
}

// As OnHeadProgress, for the data exchange.
int OnPostProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* state = static_cast<PostState*>(user);
  if (state->receiver->KeepWaiting()) return 0;
  state->abandoned = true;
  return 1;
}

}  // namespace

CurlDownloadClient::CurlDownloadClient() {
  common::EnsureCurlInitialized();
}

HeadReply CurlDownloadClient::Head(const std::string& url, const HeaderMap& headers,
                                   uint32_t timeoutSeconds, const KeepWaiting& keepWaiting) {
  char errorBuffer[CURL_ERROR_SIZE] = {};
  common::CurlHeaderList list;
  common::CurlEasy handle = NewHandle(url, headers, timeoutSeconds, list, errorBuffer);
  HeadState state;
  state.keepWaiting = &keepWaiting;
  if (!handle) {
    state.reply.error = base::Error("curl_easy_init failed");
    return state.reply;
  }
  curl_easy_setopt(handle.get(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(handle.get(), CURLOPT_HEADERFUNCTION, OnHeadHeader);
  curl_easy_setopt(handle.get(), CURLOPT_HEADERDATA, &state);
  if (keepWaiting) {
    curl_easy_setopt(handle.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle.get(), CURLOPT_XFERINFOFUNCTION, OnHeadProgress);
    curl_easy_setopt(handle.get(), CURLOPT_XFERINFODATA, &state);
  }
  const CURLcode code = curl_easy_perform(handle.get());
  if (code != CURLE_OK) {
    state.reply = HeadReply{};
    state.reply.error = common::CurlError(code, errorBuffer);
    return state.reply;
  }
  state.reply.replied = true;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &state.reply.status);
  return state.reply;
}

DataOutcome CurlDownloadClient::Post(const std::string& url, const HeaderMap& headers,
                                     const std::string& body, uint32_t timeoutSeconds,
                                     DataReceiver& receiver) {
  char errorBuffer[CURL_ERROR_SIZE] = {};
  common::CurlHeaderList list;
  common::CurlEasy handle = NewHandle(url, headers, timeoutSeconds, list, errorBuffer);
  if (!handle) return {DataEnd::kNoReply, base::Error("curl_easy_init failed")};
  CURL* h = handle.get();
  PostState state{h, &receiver};
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnPostHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnPostData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnPostProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);
  const CURLcode code = curl_easy_perform(h);
  if (state.abandoned) return {DataEnd::kAbandoned, {}};
  if (code == CURLE_OK) return {DataEnd::kComplete, {}};
  return {state.replied ? DataEnd::kFailed : DataEnd::kNoReply,
          common::CurlError(code, errorBuffer)};
}

}  // namespace lanHttp::download
