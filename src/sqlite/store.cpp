#include "sqlite/store.h"

#include <algorithm>
#include <utility>

#include "base/mutex.h"
#include "common/util.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "sqlite/schema.h"

namespace sqlite {
namespace {

constexpr const char* kNotOpen = "数据库未打开";

void Log(const char* message, const std::string& error) {
  platform::LogError(std::string(message) + error);
}

// Prepares and binds; logs `message` + the error and returns an empty (false) statement on
// failure.
Statement PrepareLogged(Connection& conn, const std::string& sql, const std::vector<Value>& values,
                        const char* message) {
  auto prepared = Statement::Prepare(conn, sql);
  if (!prepared.ok()) {
    Log(message, prepared.error().text());
    return {};
  }
  Statement st = std::move(prepared).value();
  if (auto err = st.Bind(values)) {
    Log(message, err.text());
    return {};
  }
  return st;
}

// Switches the file to write-ahead logging and returns the mode SQLite reports afterwards.
base::Result<std::string> JournalMode(Connection& conn) {
  auto st = Statement::Prepare(conn, "PRAGMA journal_mode=WAL");
  if (!st.ok()) return st.error();
  if (st.value().Next() != Statement::Step::kRow) return base::Error(st.value().LastError());
  std::string mode;
  if (auto err = st.value().Read(0, mode)) return err;
  return mode;
}

enum class RowsEnd { kDone, kQueryFailed, kScanFailed };

// Steps through every row of `st`, scanning each into a new Row appended to `rows`. A failing
// step or scan is logged and ends the walk; the rows before it stay.
template <typename Row, typename ScanFn>
RowsEnd ReadRows(Statement& st, std::vector<Row>& rows, const char* queryError,
                 const char* scanError, ScanFn scanRow) {
  for (;;) {
    switch (st.Next()) {
      case Statement::Step::kDone:
        return RowsEnd::kDone;
      case Statement::Step::kError:
        Log(queryError, st.LastError());
        return RowsEnd::kQueryFailed;
      case Statement::Step::kRow: {
        Row row;
        RowScanner scan(st);
        scanRow(scan, row);
        if (scan.error()) {
          Log(scanError, scan.error().text());
          return RowsEnd::kScanFailed;
        }
        rows.push_back(std::move(row));
        break;
      }
    }
  }
}

// Each table's columns, named once beside the record field that holds them. `column` is
// called with (name, field) in table order; Record may be const (writes) or not (reads).
template <typename Record, typename Fn>
void ShareColumns(Record& s, Fn&& column) {
  column("share_id", s.ShareId);
  column("title", s.Title);
  column("local_path", s.LocalPath);
  column("ext", s.Ext);
  column("size", s.Size);
  column("expire_time", s.ExpireTime);
  column("create_time", s.CreateTime);
  column("update_time", s.UpdateTime);
}

template <typename Record, typename Fn>
void HistoryColumns(Record& h, Fn&& column) {
  column("history_id", h.HistoryId);
  column("share_id", h.Share.ShareId);
  column("title", h.Title);
  column("local_path", h.LocalPath);
  column("ip", h.Ip);
  column("ext", h.Ext);
  column("size", h.Size);
  column("finish", h.Finish);
  column("status", h.Status);
  column("create_time", h.CreateTime);
  column("update_time", h.UpdateTime);
}

// The profile row as read; its time is text that QueryProfile turns into RFC 3339.
struct ProfileRow {
  common::Profile profile;
  std::string updateTime;
};

template <typename Record, typename Fn>
void ProfileColumns(Record& p, Fn&& column) {
  column("nick", p.profile.Nick);
  column("last_share_folder", p.profile.LastShareFolder);
  column("qr_time", p.profile.QrTime);
  column("download_routine", p.profile.DownloadRoutine);
  column("update_time", p.updateTime);
}

Value ToValue(const common::DateTime& time) {
  return time.ToStoreText();
}
template <typename T>
Value ToValue(const T& field) {
  return Value(field);
}

// "a,b,c" of the columns that `Columns` lists.
template <typename Record, typename ColumnsFn>
std::string ColumnList(ColumnsFn columns) {
  Record record;
  std::string list;
  columns(record, [&](std::string_view name, auto&) {
    if (!list.empty()) list += ',';
    list += name;
  });
  return list;
}

// The values of the named columns of `record`, in table order; every column when `only` is
// empty.
template <typename Record, typename ColumnsFn>
std::vector<Value> ColumnValues(const Record& record, ColumnsFn columns,
                                const std::vector<std::string_view>& only = {}) {
  std::vector<Value> values;
  columns(record, [&](std::string_view name, const auto& field) {
    if (only.empty() || std::find(only.begin(), only.end(), name) != only.end())
      values.push_back(ToValue(field));
  });
  return values;
}

// "insert into <table> (<every column>) values (?,...)".
template <typename Record, typename ColumnsFn>
std::string InsertSql(std::string_view table, ColumnsFn columns) {
  std::string placeholders;
  const Record record{};
  columns(record, [&](std::string_view, const auto&) {
    placeholders += placeholders.empty() ? "?" : ",?";
  });
  return "insert into " + std::string(table) + " (" + ColumnList<Record>(columns) + ") values (" +
         placeholders + ")";
}

// "update <table> set a=?,b=? where <key>=?" for the named columns, in table order (the order
// of ColumnValues with the same names).
template <typename Record, typename ColumnsFn>
std::string UpdateSql(std::string_view table, ColumnsFn columns,
                      const std::vector<std::string_view>& only, std::string_view key) {
  std::string assignments;
  const Record record{};
  columns(record, [&](std::string_view name, const auto&) {
    if (std::find(only.begin(), only.end(), name) == only.end()) return;
    if (!assignments.empty()) assignments += ',';
    assignments += std::string(name) + "=?";
  });
  return "update " + std::string(table) + " set " + assignments + " where " + std::string(key) +
         "=?";
}

// "?,?,?" for `count` values.
std::string Placeholders(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ",?";
  return text;
}

constexpr auto kShareColumns = [](auto& record, auto&& column) { ShareColumns(record, column); };
constexpr auto kHistoryColumns = [](auto& record, auto&& column) {
  HistoryColumns(record, column);
};
constexpr auto kProfileColumns = [](auto& record, auto&& column) {
  ProfileColumns(record, column);
};

// Scans the current row into `record` column by column, in table order.
template <typename Record, typename ColumnsFn>
void ScanColumns(RowScanner& scan, Record& record, ColumnsFn columns) {
  columns(record, [&](std::string_view, auto& field) { scan(field); });
}

// The history fields a later save may change (AddHistory stores every column).
const std::vector<std::string_view> kHistorySaved{"title", "local_path", "ip",     "ext",
                                                  "size",  "finish",     "status", "update_time"};

// The tables beside the specified ones, made by Open when missing, so that files made before
// they existed get them too:
// - settings: one text value per named key;
// - download_reason: why a download row stopped short (common::kReason*), only for rows that
//   have a reason; a row's reason goes with the row (the trigger), whoever deletes it.
constexpr const char* kOwnTablesScript =
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS download_reason (history_id INTEGER PRIMARY KEY, "
    "reason TEXT NOT NULL);"
    "CREATE TRIGGER IF NOT EXISTS download_reason_follows_row AFTER DELETE ON download_history "
    "BEGIN DELETE FROM download_reason WHERE history_id=old.history_id; END;";

// "select" of the history columns in table order, then the row's reason ("" for none), from
// the rows with their reasons; a filter or an order may follow.
const std::string& SelectHistoryWithReason() {
  static const std::string sql =
      "select " + ColumnList<common::DownLoadHistory>(kHistoryColumns) +
      ",coalesce(download_reason.reason,'') from download_history left join download_reason "
      "using (history_id) ";
  return sql;
}

// Reads one row that SelectHistoryWithReason selected.
void ScanHistoryWithReason(RowScanner& scan, common::DownLoadHistory& h) {
  ScanColumns(scan, h, kHistoryColumns);
  scan(h.Reason);
}

constexpr const char* kSaveReason =
    "insert or replace into download_reason (history_id,reason) values (?,?)";
constexpr const char* kDeleteReason = "delete from download_reason where history_id=?";

constexpr const char* kProfileQueryError = "查询个人信息错误：";
constexpr const char* kProfileScanError = "查询个人信息绑定数据错误：";
constexpr const char* kShareQueryError = "查询分享文件错误：";
constexpr const char* kShareScanError = "查询分享文件绑定数据错误：";
constexpr const char* kHistoryQueryError = "查询下载历史错误：";
constexpr const char* kHistoryScanError = "查询下载历史绑定数据错误：";
constexpr const char* kHistoryCountError = "查询下载历史数据总量错误：";
constexpr const char* kHistoryCountScanError = "查询下载历史数据总量绑定数据错误：";

}  // namespace

Store::Store(StoreOptions options)
    : options_(std::move(options)), path_(options_.RunPath + "/" + kFileName) {}

Store::~Store() = default;

OpenState Store::State() const {
  base::MutexLock lock(stateMutex_);
  return state_;
}

OpenState Store::WaitReady(std::chrono::milliseconds timeout) const {
  base::MutexLock lock(stateMutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (state_ != OpenState::kReady && state_ != OpenState::kFailed &&
         stateChanged_.WaitUntil(stateMutex_, deadline)) {
  }
  return state_;
}

void Store::Finish(OpenState state) {
  {
    base::MutexLock lock(stateMutex_);
    state_ = state;
  }
  stateChanged_.NotifyAll();
}

base::Error Store::Open() {
  {
    base::MutexLock lock(stateMutex_);
    if (state_ != OpenState::kNotStarted) return base::Error("数据库只能打开一次");
    state_ = OpenState::kOpening;
  }
  dbReady_.store(false, std::memory_order_release);

  auto fail = [this](const char* message, const std::string& error) {
    Log(message, error);
    Finish(OpenState::kFailed);
    return base::Error(std::string(message) + error);
  };

  if (options_.RunPath.empty()) return fail("打开数据库错误：", "程序目录为空");

  ConnectionSettings settings{path_, options_.DbKey};
  settings.checkpointPages = options_.checkpointPages;
  settings.kdfIterations = options_.kdfIterations;
  if (!platform::FileExists(path_)) {
    if (auto err = CreatDB(settings)) return fail("创建数据库错误：", err.text());
  }

  PoolOptions poolOptions;
  poolOptions.connection = settings;
  poolOptions.maxOpen = 10;
  poolOptions.maxIdle = 5;
  poolOptions.lifetime = std::chrono::seconds(14400);
  auto pool = std::make_unique<ConnectionPool>(std::move(poolOptions));
  {
    // The verifying connection stays in the pool as its first idle connection. A file that
    // cannot be read with the key fails here and is left untouched.
    auto first = pool->Acquire();
    if (!first.ok()) return fail("打开数据库错误：", first.error().text());
    auto tables = CountTables(*first.value());
    if (!tables.ok()) return fail("打开数据库错误：", tables.error().text());
    // Readable but without a table: a first start cut short between making the file and
    // creating the tables left it (empty, most often). It is set up like a new store, or every
    // later write would fail.
    if (tables.value() == 0) {
      if (auto err = CreatDB(settings)) return fail("创建数据库错误：", err.text());
    }
    // The log mode is kept in the file, so this switches a file once; it needs the only
    // connection, which this one still is. A file system without shared memory keeps the
    // rollback journal: still durable with full synchronous commits, so the store works on.
    auto mode = JournalMode(*first.value());
    if (!mode.ok() || mode.value() != "wal")
      Log("设置数据库预写日志错误：",
          mode.ok() ? "journal_mode=" + mode.value() : mode.error().text());
    if (auto err = first.value()->ExecScript(kOwnTablesScript))
      return fail("打开数据库错误：", err.text());
    StopInterruptedDownloads(*first.value());
  }

  pool_ = std::move(pool);
  dbReady_.store(true, std::memory_order_release);
  Finish(OpenState::kReady);
  return {};
}

void Store::StopInterruptedDownloads(Connection& conn) {
  // Before the store is ready nothing of this run can have queued or started a download, so
  // every row still queued (1) or downloading (3) was left so by an earlier run that ended
  // without saving it: it is stopped (4), which the pages offer to continue, and says so.
  auto why = Statement::Prepare(conn,
                                "insert or replace into download_reason (history_id,reason) "
                                "select history_id,? from download_history where share_id>0 and "
                                "status in (?,?)");
  base::Error noted =
      why.ok()
          ? why.value().Bind({std::string(common::kReasonStopped), int64_t{common::kStatusQueued},
                              int64_t{common::kStatusDownloading}})
          : why.error();
  if (!noted) noted = why.value().Run();
  if (noted) Log("修复中断的下载记录错误：", noted.text());
  auto st = Statement::Prepare(conn,
                               "update download_history set status=? where share_id>0 and "
                               "status in (?,?)");
  base::Error err =
      st.ok() ? st.value().Bind({int64_t{common::kStatusStopped}, int64_t{common::kStatusQueued},
                                 int64_t{common::kStatusDownloading}})
              : st.error();
  if (!err) err = st.value().Run();
  if (err) Log("修复中断的下载记录错误：", err.text());
}

ConnectionPool::Lease Store::Connect(const char* message) {
  if (!DbReady()) {
    Log(message, kNotOpen);
    return {};
  }
  auto lease = pool_->Acquire();
  if (!lease.ok()) {
    Log(message, lease.error().text());
    return {};
  }
  return std::move(lease).value();
}

base::Error Store::Exec(const std::string& sql, const std::vector<Value>& values) {
  constexpr const char* kMessage = "sqlite.Exec：";
  if (!DbReady()) {
    Log(kMessage, kNotOpen);
    return base::Error(kNotOpen);
  }

  base::Error err;
  {
    base::MutexLock write(writeMutex_);
    auto lease = pool_->Acquire();
    if (!lease.ok()) {
      err = lease.error();
    } else {
      Connection& conn = *lease.value();
      auto st = Statement::Prepare(conn, sql);
      if (!st.ok()) {
        err = st.error();
      } else if (auto bound = st.value().Bind(values)) {
        err = bound;
      } else {
        err = st.value().Run();
      }
      // The statement is finalised and the connection returned before the lock is released.
    }
  }
  if (err) Log(kMessage, err.text());
  return err;
}

base::Error Store::Close() {
  constexpr const char* kMessage = "数据库检查点错误：";
  if (!DbReady()) return base::Error(kNotOpen);
  base::Error err;
  {
    // Under the write lock no commit can add to the log while it is copied and emptied.
    base::MutexLock write(writeMutex_);
    auto lease = pool_->Acquire();
    err =
        lease.ok() ? lease.value()->ExecScript("PRAGMA wal_checkpoint(TRUNCATE);") : lease.error();
  }
  if (err) Log(kMessage, err.text());
  return err;
}

base::Error Store::AddShare(const common::Share& share) {
  static const std::string sql = InsertSql<common::Share>("share", kShareColumns);
  return Exec(sql, ColumnValues(share, kShareColumns));
}

base::Error Store::SetShareExpiry(int64_t shareId, int64_t expireTime) {
  static const std::string sql =
      UpdateSql<common::Share>("share", kShareColumns, {"expire_time"}, "share_id");
  return Exec(sql, {expireTime, shareId});
}

base::Error Store::DeleteShares(const std::vector<int64_t>& shareIds) {
  if (shareIds.empty()) return {};
  return Exec("delete from share where share_id in (" + Placeholders(shareIds.size()) + ")",
              std::vector<Value>(shareIds.begin(), shareIds.end()));
}

base::Error Store::SetNick(const std::string& nick) {
  static const std::string sql = "update profile set nick=?";
  return Exec(sql, {nick});
}

base::Error Store::SetDownloadRoutine(uint16_t routines) {
  static const std::string sql = "update profile set download_routine=?";
  return Exec(sql, {static_cast<int64_t>(routines)});
}

base::Error Store::AddHistory(const common::DownLoadHistory& record) {
  static const std::string sql =
      InsertSql<common::DownLoadHistory>("download_history", kHistoryColumns);
  if (base::Error err = Exec(sql, ColumnValues(record, kHistoryColumns))) return err;
  // A new row has no reason to drop, so one without a reason costs no second write.
  return record.Reason.empty() ? base::Error() : SaveReason(record.HistoryId, record.Reason);
}

base::Error Store::SaveHistory(const common::DownLoadHistory& record) {
  static const std::string sql = UpdateSql<common::DownLoadHistory>(
      "download_history", kHistoryColumns, kHistorySaved, "history_id");
  std::vector<Value> values = ColumnValues(record, kHistoryColumns, kHistorySaved);
  values.emplace_back(record.HistoryId);
  if (base::Error err = Exec(sql, values)) return err;
  return SaveReason(record.HistoryId, record.Reason);
}

base::Error Store::SaveReason(int64_t historyId, const std::string& reason) {
  if (reason.empty()) return Exec(kDeleteReason, {historyId});
  return Exec(kSaveReason, {historyId, reason});
}

base::Error Store::ResetHistory(int64_t historyId) {
  static const std::vector<std::string_view> kReset{"finish", "status"};
  static const std::string sql =
      UpdateSql<common::DownLoadHistory>("download_history", kHistoryColumns, kReset, "history_id");
  common::DownLoadHistory nothingYet;
  nothingYet.Finish = 0;
  nothingYet.Status = common::kStatusNone;
  std::vector<Value> values = ColumnValues(nothingYet, kHistoryColumns, kReset);
  values.emplace_back(historyId);
  if (base::Error err = Exec(sql, values)) return err;
  return SaveReason(historyId, "");
}

base::Error Store::DeleteHistory(const std::vector<int64_t>& historyIds) {
  if (historyIds.empty()) return {};
  return Exec(
      "delete from download_history where history_id in (" + Placeholders(historyIds.size()) + ")",
      std::vector<Value>(historyIds.begin(), historyIds.end()));
}

namespace {

constexpr const char* kSelectSetting = "select value from settings where key=?";
constexpr const char* kWriteSetting = "insert or replace into settings (key,value) values (?,?)";

// The stored text of a setting on `conn`; nullopt when it is not stored.
base::Result<std::optional<std::string>> SelectSetting(Connection& conn, std::string_view key) {
  auto st = Statement::Prepare(conn, kSelectSetting);
  if (!st.ok()) return st.error();
  if (auto bound = st.value().Bind({Value(key)})) return bound;
  switch (st.value().Next()) {
    case Statement::Step::kDone:
      return std::optional<std::string>();
    case Statement::Step::kError:
      return base::Error(st.value().LastError());
    case Statement::Step::kRow:
      break;
  }
  std::string value;
  if (auto err = st.value().Read(0, value)) return err;
  return std::optional<std::string>(std::move(value));
}

}  // namespace

std::optional<std::string> Store::ReadSetting(std::string_view key) {
  constexpr const char* kMessage = "读取设置错误：";
  auto conn = Connect(kMessage);
  if (!conn) return std::nullopt;
  base::Result<std::optional<std::string>> stored = SelectSetting(*conn, key);
  if (!stored.ok()) {
    Log(kMessage, stored.error().text());
    return std::nullopt;
  }
  return std::move(stored).value();
}

base::Error Store::WriteSetting(std::string_view key, const std::string& value) {
  return Exec(kWriteSetting, {Value(key), value});
}

base::Error Store::UpdateSetting(
    std::string_view key,
    const std::function<std::string(const std::optional<std::string>&)>& change) {
  constexpr const char* kMessage = "保存设置错误：";
  if (!DbReady()) return base::Error(kNotOpen);
  base::Error err;
  {
    base::MutexLock writing(writeMutex_);
    auto lease = pool_->Acquire();
    if (!lease.ok()) return lease.error();
    Connection& conn = *lease.value();
    base::Result<std::optional<std::string>> stored = SelectSetting(conn, key);
    auto write = Statement::Prepare(conn, kWriteSetting);
    if (!stored.ok()) {
      err = stored.error();
    } else if (!write.ok()) {
      err = write.error();
    } else if (auto bound = write.value().Bind({Value(key), change(stored.value())})) {
      err = bound;
    } else {
      err = write.value().Run();
    }
  }
  if (err) Log(kMessage, err.text());
  return err;
}

common::Profile Store::QueryProfile() {
  common::Profile profile;
  auto conn = Connect(kProfileQueryError);
  if (!conn) return profile;
  static const std::string sql =
      "select " + ColumnList<ProfileRow>(kProfileColumns) + " from profile limit 1";
  Statement st = PrepareLogged(*conn, sql, {}, kProfileQueryError);
  if (!st) return profile;
  switch (st.Next()) {
    case Statement::Step::kDone:
      return profile;
    case Statement::Step::kError:
      Log(kProfileQueryError, st.LastError());
      return profile;
    case Statement::Step::kRow:
      break;
  }
  ProfileRow row;
  RowScanner scan(st);
  ScanColumns(scan, row, kProfileColumns);
  profile = row.profile;
  if (scan.error()) {
    Log(kProfileScanError, scan.error().text());
    return profile;
  }
  auto time = common::DateTime::FromStoreText(row.updateTime);
  profile.UpdateTime = time ? time->ToRfc3339() : row.updateTime;
  return profile;
}

std::vector<common::Share> Store::QueryShareList(const std::string& title,
                                                 const std::string& hostIp) {
  std::vector<common::Share> shares;
  auto conn = Connect(kShareQueryError);
  if (!conn) return shares;
  std::string sql = "select " + ColumnList<common::Share>(kShareColumns) + " from share";
  std::vector<Value> values;
  if (!title.empty()) {
    sql += " where title like '%'||?||'%'";
    values.emplace_back(title);
  }
  Statement st = PrepareLogged(*conn, sql, values, kShareQueryError);
  if (!st) return shares;
  ReadRows(st, shares, kShareQueryError, kShareScanError,
           [&hostIp](RowScanner& scan, common::Share& s) {
             ScanColumns(scan, s, kShareColumns);
             s.Ip = hostIp;
           });
  return shares;
}

common::DownLoadHistoryList Store::QueryDownloadHistoryList(const std::string& title,
                                                            const std::vector<std::string>& exts,
                                                            uint8_t downloadsFlag, int64_t pageSize,
                                                            int64_t pageIndex) {
  common::DownLoadHistoryList list;
  auto conn = Connect(kHistoryQueryError);
  if (!conn) return list;

  std::string filter = "where 1=1";
  std::vector<Value> values;
  if (!title.empty()) {
    filter += " and title like '%'||?||'%'";
    values.emplace_back(title);
  }
  if (!exts.empty()) {
    filter += " and ext in (";
    for (size_t i = 0; i < exts.size(); ++i) {
      filter += i == 0 ? "?" : ",?";
      values.emplace_back(exts[i]);
    }
    filter += ")";
  }
  filter += downloadsFlag != 0 ? " and share_id > 0" : " and share_id = 0";

  // A negative size or index, or an offset past int64, is an empty page; it must not reach
  // LIMIT, where a negative value means "no limit".
  int64_t offset = 0;
  bool emptyPage =
      pageSize < 0 || pageIndex < 0 || __builtin_mul_overflow(pageSize, pageIndex, &offset);

  // Rows and count run on the same connection, the row set still open while counting. A second
  // pooled connection would let ten concurrent callers each hold one and wait for ever for
  // another.
  Statement rows;
  if (!emptyPage) {
    std::vector<Value> rowValues = values;
    rowValues.emplace_back(pageSize);
    rowValues.emplace_back(offset);
    rows = PrepareLogged(
        *conn, SelectHistoryWithReason() + filter + " order by update_time desc limit ? offset ?",
        rowValues, kHistoryQueryError);
    if (!rows) return list;
    auto end = ReadRows(rows, list.DownLoadHistory, kHistoryQueryError, kHistoryScanError,
                        ScanHistoryWithReason);
    if (end != RowsEnd::kDone) return list;
  }

  Statement count = PrepareLogged(*conn, "select count(0) from download_history " + filter, values,
                                  kHistoryCountError);
  if (!count) return list;
  if (count.Next() != Statement::Step::kRow) {
    Log(kHistoryCountError, count.LastError());
    return list;
  }
  int64_t total = 0;
  if (auto err = count.Read(0, total)) {
    Log(kHistoryCountScanError, err.text());
    return list;
  }
  list.Total = total;
  return list;
}

std::vector<common::DownLoadHistory> Store::QueryDownloadHistoryIds(
    const std::vector<int64_t>& shareIds) {
  std::vector<common::DownLoadHistory> rows;
  if (shareIds.empty()) return rows;
  auto conn = Connect(kHistoryQueryError);
  if (!conn) return rows;
  // SQLite takes the bare history_id of an aggregate with a single max() from the row holding
  // the maximum, so each share id yields its most recently updated row.
  // The id list is the one part of a statement pasted as text: only digits, '-' and ',' come
  // out of IntArrToString.
  std::string sql = SelectHistoryWithReason() +
                    "where history_id in (select history_id from (select "
                    "max(update_time),history_id from download_history where share_id in (" +
                    common::IntArrToString(shareIds) + ") group by share_id) a)";
  Statement st = PrepareLogged(*conn, sql, {}, kHistoryQueryError);
  if (!st) return rows;
  ReadRows(st, rows, kHistoryQueryError, kHistoryScanError, ScanHistoryWithReason);
  return rows;
}

}  // namespace sqlite
