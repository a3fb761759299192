// A store file reached through a keyed connection of its own, bypassing sqlite::Store: for
// the states the program never writes (NULL columns, hand-edited values, emptied or dropped
// tables) and for looking at the schema. The program's own writes go through Store.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/result.h"
#include "sqlite/connection.h"
#include "sqlite/statement.h"
#include "sqlite/store.h"
#include "test_support.h"

extern char** environ;

namespace velmo_test {

// Key derivation rounds of the stores that unit tests make. SQLCipher's default takes a good
// part of a second per connection, several seconds under the sanitizers, and only a file that
// the sqlcipher tool is to read needs it: the tests that hand one to the tool keep the default.
inline constexpr int kTestKdfIterations = 16;

inline sqlite::StoreOptions TestStoreOptions(std::string runPath, std::string key,
                                             int checkpointPages = 1000) {
  sqlite::StoreOptions options{std::move(runPath), std::move(key), checkpointPages};
  options.kdfIterations = kTestKdfIterations;
  return options;
}

inline sqlite::ConnectionSettings TestConnectionSettings(std::string path, std::string key) {
  sqlite::ConnectionSettings settings{std::move(path), std::move(key)};
  settings.kdfIterations = kTestKdfIterations;
  return settings;
}

class RawStore {
 public:
  RawStore(const std::string& path, const std::string& key,
           int kdfIterations = kTestKdfIterations) {
    sqlite::ConnectionSettings settings{path, key};
    settings.kdfIterations = kdfIterations;
    auto conn = sqlite::Connection::Open(settings, /*create=*/false);
    if (!conn.ok()) {
      ADD_FAILURE() << conn.error().text();
      return;
    }
    conn_ = std::move(conn).value();
  }

  // Runs one statement with `values` bound in order.
  base::Error Run(const std::string& sql, const std::vector<sqlite::Value>& values = {}) {
    if (!conn_) return base::Error("no connection");
    auto st = sqlite::Statement::Prepare(*conn_, sql);
    if (!st.ok()) return st.error();
    if (auto err = st.value().Bind(values)) return err;
    return st.value().Run();
  }

  // Every row as text; NULL shows as "NULL".
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    if (!conn_) return {};
    auto st = sqlite::Statement::Prepare(*conn_, sql);
    if (!st.ok()) {
      ADD_FAILURE() << st.error().text();
      return {};
    }
    std::vector<std::vector<std::string>> rows;
    while (st.value().Next() == sqlite::Statement::Step::kRow) {
      std::vector<std::string> row;
      for (int col = 0;; ++col) {
        std::string text;
        auto err = st.value().Read(col, text);
        if (err && err.text().find("no such column") != std::string::npos) break;
        row.push_back(err || st.value().IsNull(col) ? "NULL" : text);
      }
      rows.push_back(row);
    }
    return rows;
  }

 private:
  std::unique_ptr<sqlite::Connection> conn_;
};

struct CliRun {
  int status = -1;
  std::string out;
};

// Runs the sqlcipher tool (VELMO_SQLCIPHER_CLI, which must not be empty) on `db` with `sql` as
// its standard input. No shell is involved.
inline CliRun RunSqlcipherCli(const std::string& db, const std::string& sql) {
  TempDir io;
  const std::string in = io.path() + "/in.sql", out = io.path() + "/out.txt",
                    err = io.path() + "/err.txt";
  std::ofstream(in) << sql;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string cli = VELMO_SQLCIPHER_CLI, batch = "-batch", bail = "-bail", file = db;
  std::array<char*, 5> argv{cli.data(), batch.data(), bail.data(), file.data(), nullptr};
  pid_t pid = 0;
  CliRun run;
  if (posix_spawn(&pid, cli.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream result(out, std::ios::binary);
  std::ostringstream text;
  text << result.rdbuf();
  run.out = text.str();
  return run;
}

}  // namespace velmo_test
