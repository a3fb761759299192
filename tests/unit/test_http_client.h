// A small blocking HTTP client for tests, on the program's client: one request per call, the
// reply's status, header fields (in arrival order) and body, or why there was none. Its calls read
// like the ones tests made before the program had its own server core.
#pragma once

#include <strings.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/client.h"

namespace testhttp {

// Request header fields; names compare without regard to letter case.
struct NameLess {
  // strcasecmp orders names ignoring letter case, so "content-type" and "Content-Type" fall under
  // one key, and the multimap keeps both values.
  bool operator()(const std::string& a, const std::string& b) const {
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};
using Headers = std::multimap<std::string, std::string, NameLess>;

// status stays 0 and headers stay empty until Receiver::Begin copies in the reply's header.
struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // Returns the value of the first matching field in arrival order. When none matches it returns
  // an empty string, which reads the same as a field present with an empty value.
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

  // The sizes are compared first so strncasecmp matches whole names only: "Host" does not match
  // "Hostname".
  static bool Same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
  }
};

// Send returns Canceled when the client reports kRefused. Any other failure gives Read once a
// connection was made, and Connection before that.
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
  // Reached only for a value outside the four enumerators, such as one made by a cast.
  return "unknown";
}

// Owns the response. It tests false when none was received; error() then tells why, and operator->
// yields null.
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
  Client(std::string host, int port) : host_(std::move(host)), port_(port) {}
  // Only whole seconds are kept and the second argument is ignored. Send applies this one value to
  // every time limit.
  void set_read_timeout(std::time_t seconds, std::time_t = 0) { timeoutSeconds_ = seconds; }

  Result Get(const std::string& path, const Headers& headers = {}) const {
    return Send("GET", path, headers, nullptr, {});
  }
  // onResponse sees the status and header fields before any body bytes, and a false from either
  // callback cancels the fetch. While onContent is set, the body goes only to it and
  // Response::body stays empty.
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
  // Hands the body to the test's receiver, after the test has seen the header.
  class Receiver : public http::BodySink {
   public:
    // response_ refers to the Response that Send creates and returns on success; the handlers are
    // moved in and kept for the whole fetch.
    Receiver(Response& response, ResponseHandler onResponse, ContentReceiver onContent)
        : response_(response),
          onResponse_(std::move(onResponse)),
          onContent_(std::move(onContent)) {}
    // Status and header fields are copied in before onResponse runs, so the handler reads a filled
    // response.
    base::Error Begin(const http::ClientReply& header) override {
      response_.status = header.status;
      response_.headers = header.headers;
      if (onResponse_ && !onResponse_(response_)) return Canceled();
      return {};
    }
    // Each chunk goes either to onContent or onto the body string, never both.
    base::Error Write(std::string_view bytes) override {
      if (onContent_) {
        if (!onContent_(bytes.data(), bytes.size())) return Canceled();
      } else {
        response_.body.append(bytes);
      }
      return {};
    }

   private:
    static base::Error Canceled() { return base::Error(base::ErrorKind::kCanceled, "canceled"); }
    Response& response_;
    ResponseHandler onResponse_;
    ContentReceiver onContent_;
  };

  // body is null for methods without one, and only then is no Content-Type added. When it is
  // added, it comes after the caller's fields, beside any Content-Type the caller gave.
  Result Send(const std::string& method, const std::string& path, const Headers& headers,
              const std::string* body, const std::string& contentType,
              ResponseHandler onResponse = {}, ContentReceiver onContent = {}) const {
    http::ClientRequest request;
    request.method = method;
    request.address = host_;
    request.port = static_cast<uint16_t>(port_);
    request.target = path;  // as the test wrote it ("/../x" included), not normalised
    for (const auto& [name, value] : headers) request.headers.emplace_back(name, value);
    if (body) {
      request.headers.emplace_back("Content-Type", contentType);
      request.body = *body;
    }
    // One timeout bounds the connect, the whole exchange and the progress gap. Header bytes are
    // capped at 1 << 20, which is 1,048,576.
    http::ClientLimits limits;
    limits.connect = std::chrono::seconds(timeoutSeconds_);
    limits.total = std::chrono::seconds(timeoutSeconds_);
    limits.progress = std::chrono::seconds(timeoutSeconds_);
    limits.maxHeaderBytes = 1 << 20;
    limits.maxBodyBytes = 0;
    auto response = std::make_unique<Response>();
    auto receiver =
        std::make_shared<Receiver>(*response, std::move(onResponse), std::move(onContent));
    http::Client client;
    const base::Result<http::ClientReply> reply =
        client.Fetch(std::move(request), limits, receiver);
    // On success the response the receiver filled is handed over. Otherwise it is discarded, and
    // the reply's failure and connected flag choose the Error.
    if (reply.ok()) return {std::move(response), Error::Success};
    switch (reply.value().failure) {
      case http::ClientFailure::kRefused:
        return {nullptr, Error::Canceled};
      default:
        return {nullptr, reply.value().connected ? Error::Read : Error::Connection};
    }
  }

  std::string host_;
  int port_ = 0;
  // Thirty seconds until set_read_timeout changes it.
  std::time_t timeoutSeconds_ = 30;
};

}  // namespace testhttp
