// A streaming reader of multipart/form-data bodies (RFC 7578): bytes go in as they arrive, in
// pieces of any size, and each part's content comes out as it is found, so a part of any size
// passes through a buffer no larger than one piece plus a boundary.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace http {

// A part header block larger than this is malformed.
inline constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;
// Boundaries are 1 to 70 characters (RFC 2046).
inline constexpr std::size_t kMaxBoundaryBytes = 70;

struct PartHeader {
  std::string name;                     // the form field's name
  std::optional<std::string> filename;  // present for a file part; "filename*" (RFC 5987) wins
  std::string contentType;
};

// The boundary of a "multipart/form-data; boundary=..." Content-Type value (quoted or not);
// nullopt for another type or a missing or unusable boundary.
std::optional<std::string> FormBoundary(std::string_view contentType);

// The parameters of a Content-Disposition value: "name" and the file name ("filename*" with
// its charset'language'percent-encoded form preferred over "filename").
PartHeader ParsePartHeaders(std::string_view block);

class MultipartReader {
 public:
  // `begin` sees each part's header before its content, `data` the content in pieces. Either
  // returns false to stop reading; Feed then fails.
  struct Events {
    std::function<bool(const PartHeader&)> begin;
    std::function<bool(std::string_view)> data;
  };

  MultipartReader(std::string boundary, Events events);

  // The next bytes of the body. An error when the body is malformed or an event said stop;
  // after an error every further Feed fails.
  base::Error Feed(std::string_view bytes);
  // True once the closing boundary has been read (what follows it is ignored).
  bool complete() const { return state_ == State::kEpilogue; }

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kContent, kEpilogue, kFailed };

  // Processes buffer_ from its start; returns the bytes consumed.
  base::Result<std::size_t> Step(std::string_view input);
  base::Error Fail(std::string text);

  const std::string delimiter_;  // CRLF "--" boundary
  Events events_;
  State state_ = State::kPreamble;
  // Bytes not yet consumed: at most a header block, or a tail that may begin a delimiter.
  std::string buffer_;
};

}  // namespace http
