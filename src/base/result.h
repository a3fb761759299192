// One shape for "value or user-facing error text" across the code base. Header-only vocabulary,
// so the OS layer (platform/) may use it too.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

// What sort of failure an error is, for the code that acts differently on some of them (a
// download that stops instead of retrying, a second copy that exits quietly, the command
// line's exit status, the page that stays quiet about a cancelled dialog). Only the sorts
// some caller tells apart have a name; the text says everything else. Each kind has a wire
// name (ErrorKindName) that the bridge sends beside the text, so the name of a kind never
// changes once given.
enum class ErrorKind {
  kOther,         // "other": nothing any caller tells apart
  kInvalid,       // "invalid": the caller's request is malformed (a page command's arguments)
  kNotFound,      // "not_found": what was asked for does not exist (any more)
  kExpired,       // "expired": what was asked for existed but has expired
  kBusy,          // "busy": held by someone else (the single-instance lock)
  kUnavailable,   // "unavailable": nobody answered (the running instance, asked by the CLI)
  kCanceled,      // "canceled": the user gave up (a file dialog closed without a choice)
  kUnreachable,   // "unreachable": a host refused the connection, was not found on the way, or
                  // stopped answering before the exchange ended
  kDiskFull,      // "disk_full": no space (or quota) left on the disk written to
  kNoPermission,  // "no_permission": the system refused access (permissions, read-only disk)
};

// The wire name of every kind, in the order of the enumeration.
inline constexpr std::string_view kErrorKindNames[] = {
    "other",       "invalid",  "not_found",   "expired",   "busy",
    "unavailable", "canceled", "unreachable", "disk_full", "no_permission",
};
static_assert(std::size(kErrorKindNames) == static_cast<std::size_t>(ErrorKind::kNoPermission) + 1,
              "every kind has a wire name");

// The stable lower-case name of `kind` ("not_found").
constexpr std::string_view ErrorKindName(ErrorKind kind) {
  return kErrorKindNames[static_cast<std::size_t>(kind)];
}

// The kind a wire name stands for; nullopt for a name no kind has (one added later, say).
constexpr std::optional<ErrorKind> ErrorKindFromName(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kErrorKindNames); ++i)
    if (kErrorKindNames[i] == name) return static_cast<ErrorKind>(i);
  return std::nullopt;
}

// The error half of a result: empty text means success. The text is shown to the user
// (mostly Chinese, fixed wording), so it is never reformatted on the way up; code that must
// tell errors apart asks kind(), never the text. A page that shows the message in another
// language asks code(): a short stable name of the message, the kind's name unless whoever
// made the error named the message itself.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Error(ErrorKind kind, std::string text, std::string code)
      : kind_(kind), text_(std::move(text)), code_(std::move(code)) {}

  bool ok() const { return text_.empty(); }
  explicit operator bool() const { return !text_.empty(); }  // true when there IS an error
  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }  // meaningful only when there is an error
  std::string code() const { return code_.empty() ? std::string(ErrorKindName(kind_)) : code_; }

 private:
  ErrorKind kind_ = ErrorKind::kOther;
  std::string text_;
  std::string code_;  // empty: the kind's name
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
