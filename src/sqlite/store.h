// The encrypted local store: one SQLCipher file in the program directory holding this host's
// shares, the download and upload history, the one-row profile and the settings the user
// chose in the pages. All SQL of the program is written here: callers use typed operations.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "common/records.h"
#include "sqlite/history.h"
#include "sqlite/pool.h"
#include "sqlite/statement.h"

namespace sqlite {

struct StoreOptions {
  std::string RunPath;  // program directory, absolute, forward slashes
  std::string DbKey;    // SQLCipher passphrase; never logged or shown
  // Pages the write-ahead log may hold before a commit copies them into the file (tests make
  // it small so that checkpoints happen within a short run).
  int checkpointPages = 1000;
  // Key derivation rounds of every connection; 0, SQLCipher 4's default, for every real store
  // file. Tests lower it: the derivation is most of the time it takes to open a connection.
  int kdfIterations = 0;
};

enum class OpenState { kNotStarted, kOpening, kReady, kFailed };

// Thread-safe once Open has finished: the writes and the queries may be called from any thread
// at the same time. Calls made while the store is not open fail cleanly (logged; an error or an
// empty result). The store must outlive every call into it.
//
// Durability: the file runs in write-ahead-log mode with full synchronous commits, so a write
// that has returned without error survives a crash of the process and a power cut; the log is
// copied back into the file every `checkpointPages` pages and by Close.
class Store : public HistoryWriter {
 public:
  static constexpr const char* kFileName = "kivra_share.dll";

  explicit Store(StoreOptions options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens the file (creating it first when missing), verifies one connection, switches the file
  // to write-ahead logging, adds the settings and download_reason tables when the file lacks them,
  // sets up the pool, marks the downloads an earlier run left queued or running as stopped, and
  // sets DbReady. Runs once, usually in a task of its own; a second call does nothing and returns
  // an error. Failures are logged; the returned error carries the same text.
  base::Error Open();

  bool DbReady() const { return dbReady_.load(std::memory_order_acquire); }
  OpenState State() const;
  // Waits until Open has finished (ready or failed) or `timeout` has passed, and returns the
  // state then. Start-up uses it so that a failed or stuck open never makes it wait for ever.
  OpenState WaitReady(std::chrono::milliseconds timeout) const;

  std::string Path() const { return path_; }

  // Copies every committed write from the log into the file and empties the log, so that the
  // file alone holds everything (for a copy of it, or another program reading it). The close
  // hook calls it once the writers have stopped; later writes still work.
  base::Error Close();

  // The writes. Each is one statement, serialised with every other write by one process-wide
  // lock; a failure is logged ("sqlite.Exec：" and the reason) and returned.

  // share: a new row with every field of `share` but Ip (the row's times are its CreateTime
  // and UpdateTime); the expiry of one share; the rows of the listed ids (none listed: nothing
  // happens).
  base::Error AddShare(const common::Share& share);
  base::Error SetShareExpiry(int64_t shareId, int64_t expireTime);
  base::Error DeleteShares(const std::vector<int64_t>& shareIds);

  // profile: the host's nickname; how many downloads run at once (the caller checks the range).
  base::Error SetNick(const std::string& nick);
  base::Error SetDownloadRoutine(uint16_t routines);

  // download_history (AddHistory and SaveHistory: see HistoryWriter; each also stores the
  // record's Reason beside the row, or drops the row's reason when it has none); the row of a
  // download whose local file has gone back to status 0 with nothing received (its reason
  // dropped); the rows of the listed ids with their reasons (none listed: nothing happens).
  base::Error AddHistory(const common::DownLoadHistory& record) override;
  base::Error SaveHistory(const common::DownLoadHistory& record) override;
  base::Error ResetHistory(int64_t historyId);
  base::Error DeleteHistory(const std::vector<int64_t>& historyIds);

  // The profile row; on failure the fields not yet read stay empty.
  common::Profile QueryProfile();
  // This host's shares in storage order, each with Ip = hostIp (this host's dotted address);
  // with a non-empty title only those whose title contains it (SQL LIKE: % and _ are
  // wildcards, ASCII letters match in either case).
  std::vector<common::Share> QueryShareList(const std::string& title, const std::string& hostIp);
  // One page of history rows with their reasons, newest update first, plus the count of all
  // matching rows. downloadsFlag non-zero: downloads (share_id > 0); zero: received uploads
  // (share_id = 0). A page size of 0 gives no rows but the full Total; so does a negative page size
  // or index (never passed on: SQLite reads a negative LIMIT as "no limit").
  common::DownLoadHistoryList QueryDownloadHistoryList(const std::string& title,
                                                       const std::vector<std::string>& exts,
                                                       uint8_t downloadsFlag, int64_t pageSize,
                                                       int64_t pageIndex);
  // For each share id, its most recently updated history row with its reason. An empty list gives
  // nothing without touching the store.
  std::vector<common::DownLoadHistory> QueryDownloadHistoryIds(
      const std::vector<int64_t>& shareIds);

 private:
  friend class StoredSettings;  // the typed face of ReadSetting and WriteSetting

  // Stores `reason` as the reason of row `historyId`; "" drops the row's reason.
  base::Error SaveReason(int64_t historyId, const std::string& reason);
  // Runs one data-changing statement with `values` bound to its `?` placeholders in order,
  // under the write lock; returns the statement's error.
  base::Error Exec(const std::string& sql, const std::vector<Value>& values = {});
  // The stored text of a setting; nullopt when it is not stored or cannot be read.
  std::optional<std::string> ReadSetting(std::string_view key);
  base::Error WriteSetting(std::string_view key, const std::string& value);
  // Replaces a setting's text with change(stored text, nullopt when none) in one step under the
  // write lock, so two changes at once both count. `change` runs under that lock: it must only
  // compute.
  base::Error UpdateSetting(
      std::string_view key,
      const std::function<std::string(const std::optional<std::string>&)>& change);

  void Finish(OpenState state);
  // Download rows at status 1 or 3 become 4. Only for Open, before the store is ready.
  void StopInterruptedDownloads(Connection& conn);
  // A pooled connection for one operation; logs `message` + the reason and returns an empty
  // lease when the store is not open or no connection can be had.
  ConnectionPool::Lease Connect(const char* message);

  const StoreOptions options_;  // constant after construction
  const std::string path_;      // constant after construction

  // Written once by Open before dbReady_ is set (release) and only read after dbReady_ has
  // been seen true (acquire), so readers need no lock.
  std::unique_ptr<ConnectionPool> pool_;
  std::atomic<bool> dbReady_{false};

  // The write lock, taken by every Exec around its statement (and by Close around its
  // checkpoint), so no two writes through this store ever overlap (readers never take it;
  // SQLite's file locking and the busy timeout settle reader/writer conflicts). It is the
  // only lock held during a write. A pooled connection is taken while it is held; readers
  // never wait for it, so they always give their connections back and that wait ends.
  base::Mutex writeMutex_;

  // stateChanged_ is signalled when Open finishes.
  mutable base::Mutex stateMutex_;
  mutable base::CondVar stateChanged_;
  OpenState state_ GUARDED_BY(stateMutex_) = OpenState::kNotStarted;
};

}  // namespace sqlite
