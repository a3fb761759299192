// The encrypted local store: one SQLCipher file in the program directory holding this host's
// shares, the download and upload history, and the one-row profile.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "common/records.h"
#include "sqlite/pool.h"
#include "sqlite/statement.h"

namespace sqlite {

struct StoreOptions {
  std::string RunPath;  // program directory, absolute, forward slashes
  std::string DbKey;    // SQLCipher passphrase; never logged or shown
};

enum class OpenState { kNotStarted, kOpening, kReady, kFailed };

// Thread-safe once Open has finished: Exec and the queries may be called from any thread at
// the same time. Calls made while the store is not open fail cleanly (logged; an error or an
// empty result). The store must outlive every call into it.
class Store {
 public:
  static constexpr const char* kFileName = "kivra_share.dll";

  explicit Store(StoreOptions options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens the file (creating it first when missing), verifies one connection, sets up the pool,
  // marks the downloads an earlier run left queued or running as stopped, and sets DbReady. Runs
  // once, usually in a task of its own; a second call does nothing and returns an error. Failures
  // are logged; the returned error carries the same text.
  base::Error Open();

  bool DbReady() const { return dbReady_.load(std::memory_order_acquire); }
  OpenState State() const;
  // Waits until Open has finished (ready or failed) or `timeout` has passed, and returns the
  // state then. Start-up uses it so that a failed or stuck open never makes it wait for ever.
  OpenState WaitReady(std::chrono::milliseconds timeout) const;

  std::string Path() const { return path_; }

  // Runs one data-changing statement with `values` bound to its `?` placeholders in order.
  // Writes are serialised by one process-wide lock; returns the statement's error.
  base::Error Exec(const std::string& sql, const std::vector<Value>& values = {});

  // The profile row; on failure the fields not yet read stay empty.
  common::Profile QueryProfile();
  // This host's shares in storage order, each with Ip = hostIp (this host's dotted address);
  // with a non-empty title only those whose title contains it (SQL LIKE: % and _ are
  // wildcards, ASCII letters match in either case).
  std::vector<common::Share> QueryShareList(const std::string& title, const std::string& hostIp);
  // One page of history rows, newest update first, plus the count of all matching rows.
  // downloadsFlag non-zero: downloads (share_id > 0); zero: received uploads (share_id = 0).
  // A page size of 0 gives no rows but the full Total; so does a negative page size or index
  // (never passed on: SQLite reads a negative LIMIT as "no limit").
  common::DownLoadHistoryList QueryDownloadHistoryList(const std::string& title,
                                                       const std::vector<std::string>& exts,
                                                       uint8_t downloadsFlag, int64_t pageSize,
                                                       int64_t pageIndex);
  // For each share id, its most recently updated history row. An empty list gives nothing
  // without touching the store.
  std::vector<common::DownLoadHistory> QueryDownloadHistoryIds(
      const std::vector<int64_t>& shareIds);

 private:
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

  // stateChanged_ is signalled when Open finishes.
  mutable base::Mutex stateMutex_;
  mutable base::CondVar stateChanged_;
  OpenState state_ GUARDED_BY(stateMutex_) = OpenState::kNotStarted;
};

}  // namespace sqlite
