/*
 * Lends keyed connections. Acquire reuses the most recently returned idle connection that is not
 * too old; failing that, it reserves a slot under the mutex and opens a new connection outside it,
 * or it waits on returned_ while maxOpen already exist. A Lease hands its entry to Release when it
 * is destroyed or assigned over, and Release keeps the entry idle or closes it, then wakes one
 * waiter. open_ counts idle, lent and opening connections, so every path that closes a connection
 * or fails to open one lowers it.
 */
#include "sqlite/pool.h"
#include "base/mutex.h"

#include <optional>
#include <utility>

namespace sqlite {

ConnectionPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), entry_(std::move(other.entry_)) {}

ConnectionPool::Lease& ConnectionPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Gives back the connection this lease held before taking over the other's, so its slot in
    // open_ is freed rather than lost.
    Return();
    pool_ = std::exchange(other.pool_, nullptr);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

ConnectionPool::Lease::~Lease() {
  Return();
}

void ConnectionPool::Lease::Return() {
  if (pool_ != nullptr && entry_.conn != nullptr) pool_->Release(std::move(entry_));
  pool_ = nullptr;
  entry_.conn.reset();
}

ConnectionPool::ConnectionPool(PoolOptions options) : options_(std::move(options)) {}

ConnectionPool::~ConnectionPool() = default;

std::chrono::steady_clock::time_point ConnectionPool::Now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

bool ConnectionPool::Expired(const Entry& e) const {
  // Example: with a lifetime of 14400 s, a connection opened exactly 14400 s ago already counts as
  // expired.
  return Now() - e.openedAt >= options_.lifetime;
}

base::Result<ConnectionPool::Lease> ConnectionPool::Acquire() {
  // Declared before the lock so that expired connections are closed after it is released.
  std::vector<Entry> retired;
  base::MutexLock lock(mutex_);
  for (;;) {
    while (!idle_.empty()) {
      Entry e = std::move(idle_.back());
      idle_.pop_back();
      if (Expired(e)) {
        --open_;
        retired.push_back(std::move(e));
        continue;
      }
      return Lease(this, std::move(e));
    }
    // With no idle connection left, open a new one if the count allows. Otherwise wait: the wait
    // releases the mutex, and the loop checks idle_ again on waking.
    if (open_ < options_.maxOpen) break;
    ++waiting_;
    returned_.Wait(mutex_);
    --waiting_;
  }
  ++open_;  // reserve the slot, then open without the lock
  lock.Unlock();
  retired.clear();

  auto conn = Connection::Open(options_.connection, /*create=*/false);
  if (!conn.ok()) {
    {
      base::MutexLock relock(mutex_);
      --open_;
    }
    // The freed slot may let a waiting caller open a connection of its own.
    returned_.NotifyOne();
    return conn.error();
  }
  return Lease(this, Entry{std::move(conn).value(), Now()});
}

void ConnectionPool::Release(Entry entry) {
  std::optional<Entry> retired;
  {
    base::MutexLock lock(mutex_);
    // Example: with maxIdle 5 and five connections idle, a sixth returned connection is closed.
    if (Expired(entry) || static_cast<int>(idle_.size()) >= options_.maxIdle) {
      --open_;
      retired = std::move(entry);
    } else {
      idle_.push_back(std::move(entry));
    }
  }
  returned_.NotifyOne();
  // `retired` closes here, outside the lock.
}

int ConnectionPool::OpenCount() const {
  base::MutexLock lock(mutex_);
  return open_;
}

int ConnectionPool::IdleCount() const {
  base::MutexLock lock(mutex_);
  return static_cast<int>(idle_.size());
}

int ConnectionPool::WaitingCount() const {
  base::MutexLock lock(mutex_);
  return waiting_;
}

}  // namespace sqlite
