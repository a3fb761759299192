#include "sqlite/connection.h"

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace sqlite {
namespace {

// SQLCipher 4's page size, part of the file format.
constexpr int64_t kPageBytes = 4096;

}  // namespace

std::string KeyPragma(std::string_view key) {
  std::string sql = "PRAGMA key = \"";
  for (char c : key) {
    sql += c;
    if (c == '"') sql += '"';
  }
  sql += "\";";
  return sql;
}

base::Result<std::unique_ptr<Connection>> Connection::Open(const ConnectionSettings& settings,
                                                           bool create) {
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(settings.path.c_str(), &raw, flags, nullptr);
  // sqlite3_open_v2 hands back a handle even on failure; owning it at once closes it on every path.
  auto conn = std::make_unique<Connection>(Tag{}, raw);
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return base::Error(sqlite3_errstr(rc));
    return base::Error(conn->LastError());
  }

  // Before any statement: even PRAGMA synchronous reads the schema, and without the timeout a
  // read that meets a writer's lock fails at once instead of waiting.
  sqlite3_busy_timeout(raw, static_cast<int>(settings.busyTimeout.count()));

  // The message of a failed key statement could quote part of the statement, and so the key:
  // report only the generic text of the result code.
  std::string keySql = KeyPragma(settings.key);
  rc = sqlite3_exec(raw, keySql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return base::Error(std::string("key: ") + sqlite3_errstr(rc));
  if (settings.kdfIterations > 0) {
    if (auto err =
            conn->ExecScript("PRAGMA kdf_iter=" + std::to_string(settings.kdfIterations) + ";"))
      return err;
  }

  // FULL, not NORMAL: with NORMAL a commit that has returned may still be lost at a power cut.
  const int64_t logLimitBytes = int64_t{settings.checkpointPages} * kPageBytes;
  if (auto err =
          conn->ExecScript("PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=" +
                           std::to_string(settings.checkpointPages) +
                           "; PRAGMA journal_size_limit=" + std::to_string(logLimitBytes) + ";"))
    return err;
  if (auto err = conn->ExecScript("select count(*) from sqlite_master;")) return err;
  return conn;
}

Connection::~Connection() {
  // Every statement is finalised by its owner before the connection goes back to the pool, so
  // a plain close cannot be refused for being busy.
  if (db_ != nullptr) sqlite3_close(db_);
}

base::Error Connection::ExecScript(const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return base::Error(text);
}

std::string Connection::LastError() const {
  return sqlite3_errmsg(db_);
}

}  // namespace sqlite
