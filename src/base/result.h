// One shape for "value or user-facing error text" across the code base. Header-only vocabulary,
// so the OS layer (platform/) may use it too.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace base {

// What sort of failure an error is, for the code that acts differently on some of them (a
// download that stops instead of retrying, a second copy that exits quietly). Only the sorts
// some caller tells apart have a name; the text says everything else.
enum class ErrorKind {
  kOther,        // nothing any caller tells apart
  kInvalid,      // the caller's request is malformed (a page command's arguments)
  kNotFound,     // what was asked for does not exist (any more)
  kExpired,      // what was asked for existed but has expired
  kBusy,         // held by someone else (the single-instance lock)
  kUnavailable,  // nobody answered (the running instance, asked by the command line)
};

// The error half of a result: empty text means success. The text is shown to the user
// (mostly Chinese, fixed wording), so it is never reformatted on the way up; code that must
// tell errors apart asks kind(), never the text.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  bool ok() const { return text_.empty(); }
  explicit operator bool() const { return !text_.empty(); }  // true when there IS an error
  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }  // meaningful only when there is an error

 private:
  ErrorKind kind_ = ErrorKind::kOther;
  std::string text_;
};

// A value together with an error. On failure the value is default-constructed, matching
// operations that hand back "an empty record and an error".
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : error_(std::move(error)) {}
  Result(T value, Error error) : value_(std::move(value)), error_(std::move(error)) {}

  bool ok() const { return error_.ok(); }
  const T& value() const& { return value_; }
  T& value() & { return value_; }
  T&& value() && { return std::move(value_); }
  const Error& error() const { return error_; }

 private:
  T value_{};
  Error error_;
};

}  // namespace base
