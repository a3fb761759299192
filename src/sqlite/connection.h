// One open SQLCipher connection to the store file.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

struct sqlite3;

namespace sqlite {

// What every connection to the store is opened with.
struct ConnectionSettings {
  std::string path;
  std::string key;  // SQLCipher passphrase; never logged, never part of an error text
  std::chrono::milliseconds busyTimeout{5000};
  // Pages the write-ahead log may hold before a commit copies them back into the file. It
  // bounds the log file too: after such a checkpoint the log is cut back to this many pages.
  int checkpointPages = 1000;
  // Key derivation rounds; 0 keeps SQLCipher 4's default, which is part of the file format as
  // other tools read it (the sqlcipher tool opens such a file with the key alone).
  int kdfIterations = 0;
};

// Owns one sqlite3 handle. A connection is used by one thread at a time and never shared
// concurrently; the pool hands it to one caller at a time.
class Connection {
 public:
  // Opens `settings.path`, applies the busy timeout and the key before anything else, then
  // full synchronous commits (in write-ahead-log mode a commit that has returned is on the
  // disk and survives a power cut) and the checkpoint bounds, and reads the schema once:
  // SQLCipher derives the page key lazily, so a wrong key only shows on the first read, and
  // that read must happen here rather than in the caller's first query. Nothing is written to
  // the file. With `create` false a missing file is an error instead of becoming a new empty
  // database.
  static base::Result<std::unique_ptr<Connection>> Open(const ConnectionSettings& settings,
                                                        bool create);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs statements without values (several may be separated by semicolons).
  base::Error ExecScript(const std::string& sql);

  // The text of the most recent failure on this connection.
  std::string LastError() const;

  sqlite3* handle() const { return db_; }

 private:
  // Only Open makes connections; the tag keeps the constructor usable by std::make_unique.
  struct Tag {
    explicit Tag() = default;
  };

 public:
  Connection(Tag, sqlite3* db) : db_(db) {}

 private:
  sqlite3* db_;
};

// `PRAGMA key = "<key>";` with every double quote of the key doubled, so that no key can end
// the quoted text early and change the statement.
std::string KeyPragma(std::string_view key);

}  // namespace sqlite
