// A small pool of keyed connections. Opening a connection is slow (the key derivation of
// SQLCipher takes a noticeable fraction of a second), so connections are reused.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "sqlite/connection.h"

namespace sqlite {

struct PoolOptions {
  ConnectionSettings connection;
  int maxOpen = 10;  // connections in use plus idle; further callers wait
  int maxIdle = 5;   // idle connections kept for reuse; the rest are closed when released
  std::chrono::seconds lifetime{14400};  // a connection this old is closed instead of reused
  // The clock that ages connections; the steady clock when empty (tests pass a fake).
  std::function<std::chrono::steady_clock::time_point()> now;
};

class ConnectionPool {
 private:
  struct Entry {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point openedAt;
  };

 public:
  // One connection lent to one caller; returned to the pool when the lease is destroyed.
  // The pool must outlive every lease.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    Connection& operator*() const { return *entry_.conn; }
    Connection* operator->() const { return entry_.conn.get(); }
    explicit operator bool() const { return entry_.conn != nullptr; }

   private:
    friend class ConnectionPool;
    Lease(ConnectionPool* pool, Entry entry) : pool_(pool), entry_(std::move(entry)) {}
    void Return();

    ConnectionPool* pool_ = nullptr;
    Entry entry_;
  };

  explicit ConnectionPool(PoolOptions options);
  ~ConnectionPool();  // closes the idle connections; no lease may be outstanding
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An idle connection, or a newly opened one while fewer than maxOpen exist; otherwise blocks
  // until a lease is returned. Fails only when a new connection cannot be opened.
  base::Result<Lease> Acquire();

  // For tests and diagnostics.
  int OpenCount() const;
  int IdleCount() const;
  int WaitingCount() const;

 private:
  std::chrono::steady_clock::time_point Now() const;
  bool Expired(const Entry& e) const;
  void Release(Entry entry);

  const PoolOptions options_;  // constant after construction

  // mutex_ guards the members below it. It is never held while a connection is opened or
  // closed (both touch the file), only while the bookkeeping changes.
  mutable base::Mutex mutex_;
  base::CondVar returned_;  // signalled when a connection is returned or closed
  std::vector<Entry> idle_ GUARDED_BY(mutex_);
  // Connections that exist or are being opened (idle + lent + opening).
  int open_ GUARDED_BY(mutex_) = 0;
  int waiting_ GUARDED_BY(mutex_) = 0;
};

}  // namespace sqlite
