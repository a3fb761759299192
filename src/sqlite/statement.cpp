/*
 * Wraps SQLite prepared statements. Prepare compiles one statement on a connection's handle, Bind
 * fills its placeholders from Value variants, Next and Run step it, and the Read overloads convert
 * columns of the current row. The narrower integer reads go through the int64_t read and then
 * check the range, and the date-time read goes through the text read. Errors carry SQLite's
 * message for the connection, or the column's index and name.
 */
#include "sqlite/statement.h"

#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <utility>

#include "common/integer.h"
#include "sqlite/connection.h"

namespace sqlite {
namespace {

// Semicolons count as blank, so a trailing ";" or newline after the one statement is accepted.
bool IsBlank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != ';') return false;
  return true;
}

}  // namespace

base::Result<Statement> Statement::Prepare(Connection& conn, std::string_view sql) {
  Statement st;
  const char* tail = nullptr;
  // Passing the byte length allows a view that is not null-terminated; tail is left just past the
  // first statement.
  int rc =
      sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &st.stmt_, &tail);
  if (rc != SQLITE_OK) return base::Error(conn.LastError());
  // Text holding no statement, such as only blanks, prepares with OK but leaves stmt_ null.
  if (st.stmt_ == nullptr) return base::Error("empty statement");
  // Example: for "select 1; select 2" the tail " select 2" is not blank, so the call fails, and
  // `st` finalises what it prepared as it is destroyed.
  if (tail != nullptr && !IsBlank(std::string_view(tail, sql.data() + sql.size() - tail)))
    return base::Error("more than one statement");
  return st;
}

Statement::~Statement() {
  // sqlite3_finalize accepts null, so default-constructed and moved-from statements need no check.
  sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

base::Error Statement::Bind(const std::vector<Value>& values) {
  int expected = sqlite3_bind_parameter_count(stmt_);
  // Example: "insert into t values (?, ?)" with three values fails as "expected 2 values, got 3"
  // before anything is bound.
  if (expected != static_cast<int>(values.size()))
    return base::Error("expected " + std::to_string(expected) + " values, got " +
                       std::to_string(values.size()));
  for (int i = 0; i < expected; ++i) {
    const auto& v = values[i].get();
    // SQLite numbers placeholders from 1.
    int index = i + 1;
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(stmt_, index);
    } else if (auto n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt_, index, *n);
    } else if (auto d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt_, index, *d);
    } else {
      const auto& s = std::get<std::string>(v);
      // SQLITE_TRANSIENT makes SQLite copy the text, so `values` need not outlive the call.
      rc = sqlite3_bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return base::Error(LastError());
  }
  return {};
}

Statement::Step Statement::Next() {
  // A default-constructed or moved-from statement reports an error instead of stepping a null
  // pointer.
  if (stmt_ == nullptr) return Step::kError;
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return Step::kRow;
    case SQLITE_DONE:
      return Step::kDone;
    default:
      // Every other result code, such as SQLITE_BUSY or a constraint failure, is an error whose
      // text LastError gives.
      return Step::kError;
  }
}

base::Error Statement::Run() {
  for (;;) {
    switch (Next()) {
      case Step::kRow:
        continue;
      case Step::kDone:
        return {};
      case Step::kError:
        return base::Error(LastError());
    }
  }
}

std::string Statement::LastError() const {
  if (stmt_ == nullptr) return "no statement";
  // The message belongs to the owning connection, so it describes the last failing call made on
  // that connection.
  return sqlite3_errmsg(sqlite3_db_handle(stmt_));
}

bool Statement::IsNull(int col) const {
  // A column index past the row's width reads as not NULL rather than as an error.
  return col < sqlite3_column_count(stmt_) && sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

base::Error Statement::ColumnError(int col, const char* what) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return base::Error("column " + std::to_string(col) + " \"" + (name ? name : "") + "\": " + what);
}

base::Error Statement::Read(int col, int64_t& out) const {
  if (col >= sqlite3_column_count(stmt_)) return ColumnError(col, "no such column");
  // Example: a stored 3.0 reads as 3, while 3.5 fails, and so does 9.3e18, which is at least 2^63.
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      out = sqlite3_column_int64(stmt_, col);
      return {};
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(stmt_, col);
      // 2^63 is exactly representable; anything at or beyond it does not fit.
      if (std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return ColumnError(col, "real value is not an integer");
      out = static_cast<int64_t>(d);
      return {};
    }
    case SQLITE_TEXT: {
      auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
      int size = sqlite3_column_bytes(stmt_, col);
      const std::optional<int64_t> v =
          common::ParseInteger<int64_t>(std::string_view(text, static_cast<size_t>(size)));
      if (!v) return ColumnError(col, "text value is not an integer");
      out = *v;
      return {};
    }
    case SQLITE_NULL:
      out = 0;
      return {};
    default:
      return ColumnError(col, "blob cannot be read as an integer");
  }
}

base::Error Statement::Read(int col, uint16_t& out) const {
  int64_t v = 0;
  if (auto err = Read(col, v)) return err;
  // Example: 70000 or -1 fails for uint16_t; `out` is written only after the check, so it keeps
  // its old value.
  if (v < 0 || v > std::numeric_limits<uint16_t>::max())
    return ColumnError(col, "value out of range for a 16-bit unsigned integer");
  out = static_cast<uint16_t>(v);
  return {};
}

base::Error Statement::Read(int col, uint8_t& out) const {
  int64_t v = 0;
  if (auto err = Read(col, v)) return err;
  if (v < 0 || v > std::numeric_limits<uint8_t>::max())
    return ColumnError(col, "value out of range for an 8-bit unsigned integer");
  out = static_cast<uint8_t>(v);
  return {};
}

base::Error Statement::Read(int col, std::string& out) const {
  if (col >= sqlite3_column_count(stmt_)) return ColumnError(col, "no such column");
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) {
    out.clear();
    return {};
  }
  // column_text first, then column_bytes: the documented order for a stable size.
  auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int size = sqlite3_column_bytes(stmt_, col);
  // The explicit size keeps any zero bytes inside the text.
  out.assign(text != nullptr ? text : "", static_cast<size_t>(size));
  return {};
}

base::Error Statement::Read(int col, common::DateTime& out) const {
  std::string text;
  if (auto err = Read(col, text)) return err;
  // The text read turns NULL into an empty string, so NULL is checked here to give the empty
  // date-time instead of a parse failure.
  if (IsNull(col)) {
    out = common::DateTime();
    return {};
  }
  auto parsed = common::DateTime::FromStoreText(text);
  if (!parsed) return ColumnError(col, "text is not a date-time");
  out = *parsed;
  return {};
}

}  // namespace sqlite
