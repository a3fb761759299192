// Prepared statements with bound values and typed column reads.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "common/datetime.h"

struct sqlite3_stmt;

namespace sqlite {

class Connection;

// One value bound to a `?` placeholder: NULL, a 64-bit integer, a double or a text.
class Value {
 public:
  using Storage = std::variant<std::monostate, int64_t, double, std::string>;

  Value() = default;  // NULL
  Value(std::nullptr_t) {}
  template <std::integral T>
  Value(T v) : v_(static_cast<int64_t>(v)) {}  // bool binds as 0 or 1, as SQLite stores it
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}

  const Storage& get() const { return v_; }

 private:
  Storage v_;
};

// Owns one sqlite3_stmt. Lives on the thread that holds its connection and must be destroyed
// before the connection is released (the statement is finalised, closing its result set, on
// every path).
class Statement {
 public:
  enum class Step { kRow, kDone, kError };

  // Prepares exactly one statement; text after it (other than blanks) is an error, so that a
  // caller never runs a second statement by accident.
  static base::Result<Statement> Prepare(Connection& conn, std::string_view sql);

  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  explicit operator bool() const { return stmt_ != nullptr; }

  // Binds `values` to the placeholders in order; the count must match exactly.
  base::Error Bind(const std::vector<Value>& values);

  Step Next();
  // Steps until the statement is done (rows, if any, are skipped).
  base::Error Run();
  std::string LastError() const;

  // True when column `col` of the current row exists and holds NULL.
  bool IsNull(int col) const;

  // Typed reads of column `col` of the current row. NULL reads as 0, the empty text or the
  // empty date-time: rows written by other tools or older versions may leave any nullable
  // column NULL, and one such column must not hide the whole row. A value that does not fit
  // the target type is an error (the caller's field is then left as it was).
  base::Error Read(int col, int64_t& out) const;
  base::Error Read(int col, uint16_t& out) const;
  base::Error Read(int col, uint8_t& out) const;
  base::Error Read(int col, std::string& out) const;
  base::Error Read(int col, common::DateTime& out) const;

 private:
  base::Error ColumnError(int col, const char* what) const;

  sqlite3_stmt* stmt_ = nullptr;
};

// Reads the columns of one row in order into fields; after the first failure the remaining
// fields are left untouched, so a failed row keeps what was scanned before the failure.
class RowScanner {
 public:
  explicit RowScanner(const Statement& stmt) : stmt_(stmt) {}

  template <typename T>
  RowScanner& operator()(T& field) {
    if (error_.ok()) error_ = stmt_.Read(col_, field);
    ++col_;
    return *this;
  }

  const base::Error& error() const { return error_; }

 private:
  const Statement& stmt_;
  int col_ = 0;
  base::Error error_;
};

}  // namespace sqlite
