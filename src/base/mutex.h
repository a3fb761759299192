// The program's locks: a mutex, a reader/writer mutex, their scoped holders and a condition
// variable, annotated so that Clang's thread-safety analysis (-Wthread-safety, the
// VELMO_THREAD_SAFETY build) checks at compile time that data marked GUARDED_BY(mu) is only
// touched with mu held and that functions marked REQUIRES(mu) are only called with it held.
// The standard library's mutexes carry no such annotations, so code uses these instead.
// Other compilers see the same types with the annotations expanded to nothing.
//
//   base::Mutex mutex_;
//   int count_ GUARDED_BY(mutex_) = 0;
//   void BumpLocked() REQUIRES(mutex_) { ++count_; }
//   void Bump() EXCLUDES(mutex_) { base::MutexLock lock(mutex_); BumpLocked(); }
//
// A condition wait is written as a loop in the function that holds the lock, so the analysis
// sees the guarded reads of the condition under the lock:
//
//   base::MutexLock lock(mutex_);
//   while (!done_) changed_.Wait(mutex_);
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VELMO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELMO_THREAD_ANNOTATION(x)
#endif

// On a type: objects of it are locks ("capabilities") the analysis tracks.
#define CAPABILITY(name) VELMO_THREAD_ANNOTATION(capability(name))
// On a type: an RAII holder that takes locks in its constructor and gives them back in its
// destructor.
#define SCOPED_CAPABILITY VELMO_THREAD_ANNOTATION(scoped_lockable)
// On data: read or written only with the lock held.
#define GUARDED_BY(mu) VELMO_THREAD_ANNOTATION(guarded_by(mu))
// On a pointer: what it points to is read or written only with the lock held.
#define PT_GUARDED_BY(mu) VELMO_THREAD_ANNOTATION(pt_guarded_by(mu))
// On a function: the caller holds these locks (exclusively / at least shared).
#define REQUIRES(...) VELMO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VELMO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: it takes / gives back these locks (no argument: the object itself).
#define ACQUIRE(...) VELMO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VELMO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VELMO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VELMO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// On a function: it takes the lock when it returns `result` (true for TryLock).
#define TRY_ACQUIRE(...) VELMO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: the caller must not hold these locks (the function takes them itself).
#define EXCLUDES(...) VELMO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: tells the analysis the lock is held from here on (checked by nothing).
#define ASSERT_CAPABILITY(mu) VELMO_THREAD_ANNOTATION(assert_capability(mu))
// On a function: the analysis does not look inside it. For the few places it cannot follow;
// each use says why.
#define NO_THREAD_SAFETY_ANALYSIS VELMO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace base {

class CondVar;

// An exclusive, non-reentrant lock (std::mutex underneath).
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { native_.lock(); }
  void Unlock() RELEASE() { native_.unlock(); }
  // True when the lock was taken.
  bool TryLock() TRY_ACQUIRE(true) { return native_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex native_;
};

// Holds a Mutex for its scope. Unlock/Lock let a scope give the lock up for a while (for I/O)
// and take it back; the destructor releases it only when it is held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A lock many readers may hold at once, or one writer (std::shared_mutex underneath).
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { native_.lock(); }
  void Unlock() RELEASE() { native_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { native_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { native_.unlock_shared(); }

 private:
  std::shared_mutex native_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable for Mutex. Every wait needs the mutex held, gives it up while blocked and
// holds it again when it returns; wake-ups may be spurious, so callers wait in a loop on their
// condition (see the top of this file).
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> native(mu.native_, std::adopt_lock);
    cv_.wait(native);
    native.release();  // still held: the caller's scope owns it
  }
  // False when `deadline` passed without a wake-up.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> native(mu.native_, std::adopt_lock);
    const std::cv_status status = cv_.wait_until(native, deadline);
    native.release();
    return status == std::cv_status::no_timeout;
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace base
