// Downloads that failed because their host went away, continued when that host is heard again.
//
// The engine tells this class every task state it announces (Observe). A task that ends failed
// with the reason "hostGone" becomes a candidate, filed under the address of the host that
// serves it; any later state of its row (queued again by the user, stopped, finished, failed
// for another reason), a task of the same share under a new row, or the row's removal (Forget)
// withdraws it. When a host is heard again
// (HostHeard: its record was just exchanged), its candidates are handed to `resume`, the
// page's continue in the resume-only mode (kResumeOnly): a partial file whose note no longer
// matches the host's file is left alone and the row stays failed. Each row is resumed this way
// at most `maxResumes` times while the program runs; candidates and counts live in memory
// only, so a restart forgets them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_set.h"
#include "common/events.h"
#include "common/records.h"
#include "lanHttp/download/task.h"

namespace lanHttp::download {

struct AutoResumeOptions {
  // Hands one failed task back to the engine as a continue of its own file (kResumeOnly) and
  // returns the engine's record for its share, as the page's continue does. Called on a thread
  // of this class, never with its lock held.
  std::function<base::Result<common::DownLoadHistory>(const common::DownLoadHistory&)> resume;
  // The most automatic resumes of one history row.
  int maxResumes = 3;
};

class AutoResume : public common::HostListener {
 public:
  explicit AutoResume(AutoResumeOptions options);
  // Waits for the resumes under way.
  ~AutoResume() override;
  AutoResume(const AutoResume&) = delete;
  AutoResume& operator=(const AutoResume&) = delete;

  // One task state as the engine announces it: called by one thread at a time, in the order of
  // the states (EngineOptions::observe). Returns at once.
  void Observe(const TaskProgress& task);

  // The host at `address` answered just now. Its candidates are resumed on a thread of their
  // own, so this returns at once (it is called on I/O threads).
  void HostHeard(const std::string& address) override;

  // The rows with these history ids were deleted: none of them is resumed any more.
  void Forget(const std::vector<int64_t>& historyIds);

  // Returns once every resume started so far has been handed to the engine (tests).
  void WaitIdle();

 private:
  // What is known of one history row.
  struct Row {
    std::optional<common::DownLoadHistory> candidate;  // failed as hostGone, not resumed yet
    int resumes = 0;                                   // automatic resumes handed over
    uint64_t seen = 0;  // the number of the last observation of this row
  };
  // A candidate taken for a resume, with the observation it was taken at.
  struct Taken {
    common::DownLoadHistory record;
    uint64_t seen = 0;
  };

  // A task of `h`'s share runs or ended under another row (a new download of the same share):
  // no older row of that share is resumed any more.
  void WithdrawOthers(const common::DownLoadHistory& h) REQUIRES(mutex_);
  // Takes the candidates filed under `address`, counting one resume each.
  std::vector<Taken> Take(const std::string& address);
  // Hands `taken` to the engine one by one; those the engine did not queue again are not
  // counted, and become candidates again unless their row was observed since they were taken.
  void Resume(const std::vector<Taken>& taken);

  const AutoResumeOptions options_;  // constant after construction

  // Guards the rows and the count of observations; never held while `resume` runs.
  base::Mutex mutex_;
  uint64_t observations_ GUARDED_BY(mutex_) = 0;
  // By history id: every row that is a candidate or has been resumed automatically.
  std::map<int64_t, Row> rows_ GUARDED_BY(mutex_);

  // The resume threads; finished ones are joined when the next starts, the rest by WaitIdle
  // and the destructor.
  base::ThreadSet threads_;
};

}  // namespace lanHttp::download
