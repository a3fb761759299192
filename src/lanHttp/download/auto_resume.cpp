#include "lanHttp/download/auto_resume.h"

#include <utility>

namespace lanHttp::download {

AutoResume::AutoResume(AutoResumeOptions options) : options_(std::move(options)) {}

AutoResume::~AutoResume() {
  WaitIdle();
}

void AutoResume::Observe(const TaskProgress& task) {
  const common::DownLoadHistory& h = task.DownLoadHistory;
  if (h.HistoryId == 0) return;
  const bool hostGone = h.Status == common::kStatusFailed && h.Reason == common::kReasonHostGone;
  base::MutexLock lock(mutex_);
  if (!hostGone) WithdrawOthers(h);
  auto it = rows_.find(h.HistoryId);
  if (it == rows_.end()) {
    if (!hostGone) return;  // nothing known of a row that never lost its host
    it = rows_.emplace(h.HistoryId, Row{}).first;
  }
  Row& row = it->second;
  row.seen = ++observations_;
  if (hostGone && row.resumes < options_.maxResumes) {
    // Between two attempts a task shows this state too; a resume then finds it still running
    // and is not counted.
    row.candidate = h;
    return;
  }
  row.candidate.reset();
  // A finished row starts afresh should it fail again; one that was stopped or failed for
  // another reason keeps its count.
  if (h.Status == common::kStatusComplete || row.resumes == 0) rows_.erase(it);
}

void AutoResume::WithdrawOthers(const common::DownLoadHistory& h) {
  for (auto it = rows_.begin(); it != rows_.end();) {
    const std::optional<common::DownLoadHistory>& candidate = it->second.candidate;
    if (it->first != h.HistoryId && candidate && candidate->Share.ShareId == h.Share.ShareId &&
        candidate->Share.Ip == h.Share.Ip) {
      it->second.candidate.reset();
      if (it->second.resumes == 0) {
        it = rows_.erase(it);
        continue;
      }
    }
    ++it;
  }
}

void AutoResume::Forget(const std::vector<int64_t>& historyIds) {
  base::MutexLock lock(mutex_);
  for (int64_t id : historyIds) rows_.erase(id);
}

std::vector<AutoResume::Taken> AutoResume::Take(const std::string& address) {
  std::vector<Taken> taken;
  base::MutexLock lock(mutex_);
  for (auto& [id, row] : rows_) {
    if (!row.candidate || row.candidate->Share.Ip != address) continue;
    taken.push_back({std::move(*row.candidate), row.seen});
    row.candidate.reset();
    ++row.resumes;
  }
  return taken;
}

void AutoResume::HostHeard(const std::string& address) {
  std::vector<Taken> taken = Take(address);
  if (taken.empty()) return;
  threads_.Start([this, taken = std::move(taken)] { Resume(taken); });
}

void AutoResume::Resume(const std::vector<Taken>& taken) {
  for (const Taken& candidate : taken) {
    const base::Result<common::DownLoadHistory> added = options_.resume(candidate.record);
    // The engine answers a share whose task still runs with that task rather than queuing it.
    if (added.ok() && added.value().Status == common::kStatusQueued) continue;
    base::MutexLock lock(mutex_);
    auto it = rows_.find(candidate.record.HistoryId);
    if (it == rows_.end()) continue;  // removed meanwhile
    Row& row = it->second;
    --row.resumes;
    // A state observed since the candidate was taken has decided already.
    if (row.seen == candidate.seen && !row.candidate) row.candidate = candidate.record;
  }
}

void AutoResume::WaitIdle() {
  threads_.JoinAll();
}

}  // namespace lanHttp::download
