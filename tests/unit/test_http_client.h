// A small blocking HTTP client for tests, on libcurl: one request per call, the reply's
// status, header fields (in arrival order) and body, or why there was none. Its calls read
// like the ones tests made before the program had its own server core.
#pragma once

#include <curl/curl.h>
#include <strings.h>

#include <cstddef>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testhttp {

// Request header fields; names compare without regard to letter case.
struct NameLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};
using Headers = std::multimap<std::string, std::string, NameLess>;

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  std::string get_header_value(std::string_view name) const {
    for (const auto& [field, value] : headers)
      if (Same(field, name)) return value;
    return {};
  }
  std::size_t get_header_value_count(std::string_view name) const {
    std::size_t count = 0;
    for (const auto& field : headers) count += Same(field.first, name) ? 1 : 0;
    return count;
  }
  bool has_header(std::string_view name) const { return get_header_value_count(name) > 0; }

  static bool Same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
  }
};

enum class Error { Success, Connection, Read, Canceled };

inline std::string to_string(Error error) {
  switch (error) {
    case Error::Success:
      return "success";
    case Error::Connection:
      return "could not connect";
    case Error::Read:
      return "reply not read";
    case Error::Canceled:
      return "canceled";
  }
  return "unknown";
}

class Result {
 public:
  Result(std::unique_ptr<Response> response, Error error)
      : response_(std::move(response)), error_(error) {}
  explicit operator bool() const { return response_ != nullptr; }
  const Response* operator->() const { return response_.get(); }
  const Response& operator*() const { return *response_; }
  Error error() const { return error_; }

 private:
  std::unique_ptr<Response> response_;
  Error error_;
};

using ResponseHandler = std::function<bool(const Response&)>;
using ContentReceiver = std::function<bool(const char* data, std::size_t size)>;

class Client {
 public:
  Client(std::string host, int port) : base_("http://" + host + ":" + std::to_string(port)) {}
  void set_read_timeout(std::time_t seconds, std::time_t = 0) { timeoutSeconds_ = seconds; }

  Result Get(const std::string& path, const Headers& headers = {}) const {
    return Send("GET", path, headers, nullptr, {});
  }
  Result Get(const std::string& path, const Headers& headers, ResponseHandler onResponse,
             ContentReceiver onContent) const {
    return Send("GET", path, headers, nullptr, {}, std::move(onResponse), std::move(onContent));
  }
  Result Head(const std::string& path, const Headers& headers = {}) const {
    return Send("HEAD", path, headers, nullptr, {});
  }
  Result Options(const std::string& path, const Headers& headers = {}) const {
    return Send("OPTIONS", path, headers, nullptr, {});
  }
  Result Delete(const std::string& path, const Headers& headers = {}) const {
    return Send("DELETE", path, headers, nullptr, {});
  }
  Result Post(const std::string& path, const Headers& headers, const std::string& body,
              const std::string& contentType) const {
    return Send("POST", path, headers, &body, contentType);
  }
  Result Post(const std::string& path, const std::string& body,
              const std::string& contentType) const {
    return Send("POST", path, {}, &body, contentType);
  }
  Result Put(const std::string& path, const Headers& headers, const std::string& body,
             const std::string& contentType) const {
    return Send("PUT", path, headers, &body, contentType);
  }

 private:
  struct Exchange {
    std::unique_ptr<Response> response = std::make_unique<Response>();
    ResponseHandler onResponse;
    ContentReceiver onContent;
    bool headersDone = false;
    bool canceled = false;
  };

  static std::size_t OnHeader(char* data, std::size_t, std::size_t size, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    std::string_view line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {  // a status line (an interim 100 comes first)
      exchange.response->headers.clear();
      const std::size_t space = line.find(' ');
      exchange.response->status = std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      exchange.response->headers.emplace_back(std::string(line.substr(0, colon)),
                                              std::string(value));
    }
    return size;
  }

  static bool HeadersDone(Exchange& exchange) {
    if (exchange.headersDone) return true;
    exchange.headersDone = true;
    if (exchange.onResponse && !exchange.onResponse(*exchange.response)) return false;
    return true;
  }

  static std::size_t OnBody(char* data, std::size_t, std::size_t size, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    if (!HeadersDone(exchange)) {
      exchange.canceled = true;
      return 0;
    }
    if (exchange.onContent) {
      if (!exchange.onContent(data, size)) {
        exchange.canceled = true;
        return 0;
      }
    } else {
      exchange.response->body.append(data, size);
    }
    return size;
  }

  Result Send(const std::string& method, const std::string& path, const Headers& headers,
              const std::string* body, const std::string& contentType,
              ResponseHandler onResponse = {}, ContentReceiver onContent = {}) const {
    Exchange exchange;
    exchange.onResponse = std::move(onResponse);
    exchange.onContent = std::move(onContent);
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    const std::string url = base_ + path;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // The path goes out as the test wrote it ("/../x" included), not normalised.
    curl_easy_setopt(curl.get(), CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds_));
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &exchange);
    if (method == "HEAD") {
      curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
    } else if (method != "GET" && method != "POST") {
      curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body) {
      curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(body->size()));
      if (method == "PUT") curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, "PUT");
    }
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers)
      list = curl_slist_append(list, (name + ": " + value).c_str());
    if (body) list = curl_slist_append(list, ("Content-Type: " + contentType).c_str());
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> listOwner(list, curl_slist_free_all);
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list);

    const CURLcode code = curl_easy_perform(curl.get());
    if (code == CURLE_OK) {
      HeadersDone(exchange);
      return {std::move(exchange.response), Error::Success};
    }
    if (exchange.canceled) return {nullptr, Error::Canceled};
    if (code == CURLE_COULDNT_CONNECT) return {nullptr, Error::Connection};
    return {nullptr, Error::Read};
  }

  std::string base_;
  std::time_t timeoutSeconds_ = 30;
};

}  // namespace testhttp
