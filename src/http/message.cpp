/*
 * Looks up and edits the header and query fields of requests and replies, and converts text
 * between wire and log forms: percent-decoding, log escaping, canonical header names and reason
 * phrases. Header lookups scan the Fields vector from the front with the case-blind SameName, so
 * the first match wins. Query and path decoding share Decode and differ only in whether '+' means
 * a space. No state is kept between calls.
 */
#include "http/message.h"

#include <strings.h>

namespace http {

namespace {

// Value of one hex digit in either case, or -1 for any other byte, so that one sign test rejects a
// bad escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded; in a query "+" also stands for a space.
std::optional<std::string> Decode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // An escape needs two more bytes: for "%4" at the end, i + 2 equals the size and the whole
      // text is refused rather than passed through.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // Example: "a%2Fb" gives 2 * 16 + 15 = 47, one byte, then i skips both digits.
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A linear scan where the first name match wins. An absent field and a field with an empty value
// both give empty text; HasHeader tells the two apart.
std::string_view FindField(const Fields& fields, std::string_view name) {
  for (const auto& [field, value] : fields)
    if (SameName(field, name)) return value;
  return {};
}

}  // namespace

// The lengths must agree first, because strncasecmp compares only a.size() bytes and "Host" would
// otherwise match "Hostname".
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Request::Header(std::string_view name) const {
  return FindField(headers, name);
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& field : headers)
    if (SameName(field.first, name)) return true;
  return false;
}

// Walks the raw query pair by pair, splitting on '&' and then on the first '='. Each key is
// decoded like its value and compared exactly, letter case included.
std::optional<std::string> Request::Param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    const auto key = Decode(pair.substr(0, eq), true);
    // A key with a broken escape is skipped instead of failing the whole lookup.
    if (!key || *key != name) continue;
    // A bare key, such as "debug" in "debug&x=1", counts as present with an empty value.
    if (eq == std::string_view::npos) return std::string();
    // If a matching pair's value has a bad escape, the loop goes on to later pairs: for
    // "b=%zz&b=2", Param("b") gives "2". The result is nullopt only when no matching pair decodes.
    if (auto value = Decode(pair.substr(eq + 1), true)) return value;
  }
  return std::nullopt;
}

// Only the first same-named field changes, and it keeps its existing spelling; later duplicates
// stay as they are. A new field takes the spelling given here.
void Response::SetHeader(std::string_view name, std::string value) {
  for (auto& field : headers) {
    if (SameName(field.first, name)) {
      field.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

std::string_view Response::Header(std::string_view name) const {
  return FindField(headers, name);
}

// Because this goes through SetHeader, an earlier Content-Type in any spelling is replaced, not
// doubled.
void Response::SetContent(std::string content, std::string contentType) {
  SetHeader("Content-Type", std::move(contentType));
  body = std::move(content);
}

std::optional<std::string> DecodePath(std::string_view text) {
  return Decode(text, false);
}

std::string EscapeForLog(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass through unchanged, so UTF-8 text stays readable.
    if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\\') {
      // Example: a newline (0x0a) gives "\x0a"; the high nibble 0 and the low nibble 10 index
      // kHex.
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// upper is recomputed after every byte, so only the first byte and a letter right after '-' go up:
// "x-b3-TRACEID" gives "X-B3-Traceid". Non-ASCII bytes are untouched.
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

// Codes outside the table, including gaps inside a known class such as 306, give an empty view.
// The phrases are literals, so the view never dangles.
std::string_view StatusReasonPhrase(int code) {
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

}  // namespace http
