#include "common/http_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "common/curl_error.h"
#include "common/curl_handle.h"

namespace common {
namespace {

// What the callbacks collect while curl runs the exchange.
struct Reply {
  std::string body;        // whole (HttpSingleRequest), or the part not yet read (streaming)
  std::string statusLine;  // the last "HTTP/..." line, without its line end
  size_t limit = 0;        // most body bytes taken; 0: no limit
  size_t received = 0;
  bool tooLarge = false;
};

size_t WriteBody(char* data, size_t size, size_t count, void* context) {
  auto* reply = static_cast<Reply*>(context);
  const size_t bytes = size * count;
  reply->received += bytes;
  if (reply->limit != 0 && reply->received > reply->limit) {
    reply->tooLarge = true;
    return 0;  // curl ends the exchange with a write error
  }
  reply->body.append(data, bytes);
  return bytes;
}

size_t WriteHeader(char* data, size_t size, size_t count, void* context) {
  std::string_view line(data, size * count);
  // Interim replies (100 Continue) come first; the final status line is the last one.
  if (line.substr(0, 5) == "HTTP/") {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    static_cast<Reply*>(context)->statusLine.assign(line);
  }
  return size * count;
}

bool IsTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

// Header values may not break the request apart.
bool IsSafeValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// "HTTP/1.1 404 Not Found" -> "Not Found"; "" when the line carries no reason phrase.
std::string_view ReasonFromStatusLine(std::string_view line) {
  const size_t afterVersion = line.find(' ');
  if (afterVersion == std::string_view::npos) return {};
  std::string_view rest = line.substr(afterVersion + 1);
  const size_t afterCode = rest.find(' ');
  if (afterCode == std::string_view::npos) return {};
  rest.remove_prefix(afterCode + 1);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  return rest;
}

std::string StatusText(long code, std::string_view statusLine) {
  std::string text = std::to_string(code);
  std::string_view reason = ReasonFromStatusLine(statusLine);
  if (reason.empty()) reason = StatusReasonPhrase(code);
  if (!reason.empty()) {
    text.push_back(' ');
    text += reason;
  }
  return text;
}

}  // namespace

void EnsureCurlInitialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string CanonicalHeaderKey(std::string_view key) {
  std::string canonical(key);
  bool upper = true;
  for (char& c : canonical) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = (c == '-');
  }
  return canonical;
}

std::string_view StatusReasonPhrase(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

namespace {

// One exchange set up on an easy handle, not yet run. Owns everything curl points into.
struct Exchange {
  CurlEasy handle;
  CurlHeaderList headers;
  Reply reply;
  std::string target;
  std::string verb;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

base::Result<std::unique_ptr<Exchange>> Prepare(std::string_view url, std::string_view method,
                                                const std::map<std::string, std::string>& headers,
                                                std::string_view body,
                                                const RequestOption& option) {
  auto exchange = std::make_unique<Exchange>();
  std::string& verb = exchange->verb;
  verb = std::string(method.empty() ? std::string_view("GET") : method);
  std::transform(verb.begin(), verb.end(), verb.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; });
  if (!IsToken(verb)) return base::Error(base::ErrorKind::kInvalid, "invalid method " + verb);

  // Canonical names can collide ("sign" and "Sign"); the later key of the map wins.
  std::map<std::string, std::string> canonical;
  for (const auto& [key, value] : headers) {
    if (!IsToken(key) || !IsSafeValue(value))
      return base::Error(base::ErrorKind::kInvalid, "invalid header field " + key);
    canonical[CanonicalHeaderKey(key)] = value;
  }

  EnsureCurlInitialized();
  exchange->handle.reset(curl_easy_init());
  if (!exchange->handle) return base::Error(curl_easy_strerror(CURLE_FAILED_INIT));
  CURL* curl = exchange->handle.get();

  CurlHeaderList& headerList = exchange->headers;
  auto addHeader = [&headerList](const std::string& line) {
    curl_slist* extended = curl_slist_append(headerList.get(), line.c_str());
    if (extended == nullptr) return false;
    // The head is the same node except for the first append.
    if (extended != headerList.get()) headerList.reset(extended);
    return true;
  };
  bool headersOk = true;
  for (const auto& [key, value] : canonical) {
    // "Name;" is curl's way of sending a header with an empty value.
    headersOk = headersOk && addHeader(value.empty() ? key + ";" : key + ": " + value);
  }
  // No "Expect: 100-continue" round trip, and no form content type unless asked for.
  headersOk = headersOk && addHeader("Expect:");
  if (canonical.count("Content-Type") == 0) headersOk = headersOk && addHeader("Content-Type:");
  if (!headersOk) return base::Error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));

  exchange->target = std::string(url);
  exchange->reply.limit = option.MaxReplyBytes;
  long timeoutMs = 0;  // curl: no limit
  if (option.Timeout > 0) timeoutMs = static_cast<long>((option.Timeout + 999'999) / 1'000'000);

  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, exchange->errorBuffer);
  curl_easy_setopt(curl, CURLOPT_URL, exchange->target.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange->reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange->reply);

  if (verb == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);  // a HEAD request carries no body
  } else {
    if (verb == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
    } else if (verb == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    if (verb == "POST" || !body.empty()) {
      // curl reads the body straight from the caller's memory during the exchange.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    }
    if (verb != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }
  return exchange;
}

// The outcome of a finished (or abandoned) transfer: transport failure, size limit, status.
base::Error Outcome(Exchange& exchange, CURLcode code) {
  if (exchange.reply.tooLarge) return base::Error(std::string(kReplyTooLarge));
  if (code != CURLE_OK) return CurlError(code, exchange.errorBuffer);
  long status = 0;
  curl_easy_getinfo(exchange.handle.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200)
    return base::Error(KindOfStatus(status),
                       "服务器错误状态码为" + StatusText(status, exchange.reply.statusLine));
  return base::Error();
}

// Runs one easy handle on a multi handle, a step at a time, so that the body can be read while
// it arrives. The stream buffer hands out what the write callback has collected and, when that
// is used up, drives the transfer until more comes or it ends.
class StreamedTransfer : public std::streambuf {
 public:
  explicit StreamedTransfer(Exchange& exchange) : exchange_(exchange) {}
  ~StreamedTransfer() override {
    if (multi_) curl_multi_remove_handle(multi_.get(), exchange_.handle.get());
  }

  base::Error Start() {
    multi_.reset(curl_multi_init());
    if (!multi_) return base::Error(curl_easy_strerror(CURLE_FAILED_INIT));
    if (curl_multi_add_handle(multi_.get(), exchange_.handle.get()) != CURLM_OK)
      return base::Error(curl_easy_strerror(CURLE_FAILED_INIT));
    return base::Error();
  }

  // Drives the transfer until body bytes are waiting or it has ended.
  void Pump() {
    while (!done_ && exchange_.reply.body.empty()) {
      int running = 0;
      if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) {
        Finish(CURLE_FAILED_INIT);
        return;
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued))
        if (message->msg == CURLMSG_DONE) Finish(message->data.result);
      if (!done_ && running == 0) Finish(CURLE_OK);
      if (done_ || !exchange_.reply.body.empty()) return;
      curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
    }
  }

  bool done() const { return done_; }
  CURLcode result() const { return result_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    Pump();
    if (exchange_.reply.body.empty()) return traits_type::eof();
    // The collected bytes become the read area; the callback fills a fresh string meanwhile.
    current_.clear();
    current_.swap(exchange_.reply.body);
    setg(current_.data(), current_.data(), current_.data() + current_.size());
    return traits_type::to_int_type(current_[0]);
  }

 private:
  void Finish(CURLcode result) {
    if (done_) return;
    done_ = true;
    result_ = result;
  }

  Exchange& exchange_;
  CurlMulti multi_;
  std::string current_;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace

base::Result<std::string> HttpSingleRequest(std::string_view url, std::string_view method,
                                            const std::map<std::string, std::string>& headers,
                                            std::string_view body, const RequestOption& option) {
  auto prepared = Prepare(url, method, headers, body, option);
  if (!prepared.ok()) return prepared.error();
  Exchange& exchange = *prepared.value();
  const CURLcode code = curl_easy_perform(exchange.handle.get());
  if (base::Error error = Outcome(exchange, code)) return error;
  return std::move(exchange.reply.body);
}

base::Error HttpStreamRequest(std::string_view url, std::string_view method,
                              const std::map<std::string, std::string>& headers,
                              std::string_view body, const RequestOption& option,
                              const std::function<base::Error(std::istream&)>& read) {
  auto prepared = Prepare(url, method, headers, body, option);
  if (!prepared.ok()) return prepared.error();
  Exchange& exchange = *prepared.value();
  StreamedTransfer transfer(exchange);
  if (base::Error error = transfer.Start()) return error;

  // The status is known once the first body bytes are in, or the transfer has ended.
  transfer.Pump();
  long status = 0;
  curl_easy_getinfo(exchange.handle.get(), CURLINFO_RESPONSE_CODE, &status);
  if (transfer.done() || status != 200) {
    if (base::Error error = Outcome(exchange, transfer.done() ? transfer.result() : CURLE_OK))
      return error;
  }
  std::istream in(&transfer);
  base::Error readError = read(in);
  // A transfer that failed under the reader explains why the reader saw its stream end.
  if (transfer.done())
    if (base::Error error = Outcome(exchange, transfer.result())) return error;
  return readError;
}

}  // namespace common
