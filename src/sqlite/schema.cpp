#include "sqlite/schema.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "sqlite/statement.h"

namespace sqlite {
namespace {

// Removes the file (and a rollback journal left beside it) when it holds no data: used only
// after creation failed on a file that was empty before the script ran.
void RemoveFailedFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::filesystem::remove(path + "-journal", ec);
}

bool MissingOrEmpty(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? !std::filesystem::exists(path, ec) : size == 0;
}

}  // namespace

base::Result<int64_t> CountTables(Connection& conn) {
  auto st = Statement::Prepare(conn, "select count(*) from sqlite_master where type='table'");
  if (!st.ok()) return st.error();
  if (st.value().Next() != Statement::Step::kRow) return base::Error(st.value().LastError());
  int64_t count = 0;
  if (auto err = st.value().Read(0, count)) return err;
  return count;
}

const std::string_view kCreationScript = R"sql(PRAGMA foreign_keys = off;
BEGIN TRANSACTION;

DROP TABLE IF EXISTS download_history;
CREATE TABLE IF NOT EXISTS download_history (
    history_id  INTEGER        UNIQUE NOT NULL,
    share_id    INTEGER        NOT NULL,
    title       VARCHAR (200)  NOT NULL,
    local_path  VARCHAR (1000) NOT NULL,
    ip          VARCHAR (128)  NOT NULL,
    ext         VARCHAR (32),
    size        INTEGER        NOT NULL DEFAULT 0,
    finish      INTEGER        NOT NULL DEFAULT 0,
    status      INTEGER (2)    NOT NULL DEFAULT 1,
    create_time DATETIME       NOT NULL DEFAULT CURRENT_TIMESTAMP,
    update_time DATETIME       NOT NULL DEFAULT CURRENT_TIMESTAMP
);

DROP TABLE IF EXISTS profile;
CREATE TABLE IF NOT EXISTS profile (
    nick              VARCHAR (32),
    last_share_folder VARCHAR (1000),
    qr_time           INTEGER        NOT NULL DEFAULT ( -1),
    download_routine  INTEGER (4)    NOT NULL DEFAULT 3,
    update_time       DATETIME       NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT INTO profile (nick, last_share_folder, qr_time, download_routine, update_time) VALUES ('', '', 0, 3, CURRENT_TIMESTAMP);

DROP TABLE IF EXISTS share;
CREATE TABLE IF NOT EXISTS share (
    share_id    INTEGER        PRIMARY KEY UNIQUE NOT NULL,
    title       VARCHAR (200),
    local_path  VARCHAR (1000),
    ext         VARCHAR (32),
    size        INTEGER (20)   DEFAULT 0,
    expire_time INTEGER (20)   NOT NULL DEFAULT 0,
    create_time DATETIME       NOT NULL DEFAULT CURRENT_TIMESTAMP,
    update_time DATETIME       NOT NULL DEFAULT CURRENT_TIMESTAMP
);

DROP INDEX IF EXISTS download_history_status;
CREATE INDEX IF NOT EXISTS download_history_status ON download_history (status);

DROP INDEX IF EXISTS download_history_title;
CREATE INDEX IF NOT EXISTS download_history_title ON download_history (title);

DROP INDEX IF EXISTS share_ext;
CREATE INDEX IF NOT EXISTS share_ext ON share (ext);

DROP INDEX IF EXISTS share_title;
CREATE INDEX IF NOT EXISTS share_title ON share (title);

COMMIT TRANSACTION;
PRAGMA foreign_keys = on;
)sql";

base::Error CreatDB(const ConnectionSettings& settings, std::string_view script) {
  // Only a file that held nothing before is removed after a failure; a table-less store file
  // that was already there stays as it was.
  const bool fresh = MissingOrEmpty(settings.path);
  auto opened = Connection::Open(settings, /*create=*/true);
  if (!opened.ok()) {
    // Opening may already have made an empty file; leave nothing behind that the next start
    // would take for a finished store.
    if (fresh && MissingOrEmpty(settings.path)) RemoveFailedFile(settings.path);
    return opened.error();
  }
  auto conn = std::move(opened).value();

  auto tables = CountTables(*conn);
  if (!tables.ok()) return tables.error();
  if (tables.value() != 0) return base::Error("database already exists: " + settings.path);

  base::Error err = conn->ExecScript(std::string(script));
  conn.reset();  // close before a failed file is removed
  if (err && fresh) RemoveFailedFile(settings.path);
  return err;
}

}  // namespace sqlite
