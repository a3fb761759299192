// Task events leave in the order their states were taken: an older state of a task that is
// handed on after a newer one is dropped, and events go out one at a time, first in first out.
#include "lanHttp/download/task_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using lanHttp::download::TaskEvents;
using lanHttp::download::TaskProgress;
using lanHttp::download::VersionedTask;

// A state of share `shareId` with version `version`; the status tells the states apart.
VersionedTask State(int64_t shareId, uint64_t version) {
  VersionedTask task;
  task.version = version;
  task.progress.DownLoadHistory.Share.ShareId = shareId;
  task.progress.DownLoadHistory.Status = static_cast<int>(version);
  return task;
}

// "share:version" of each event emitted, in order.
class EmittedList {
 public:
  void Add(const TaskProgress& progress) {
    std::lock_guard lock(mutex_);
    list_.push_back(std::to_string(progress.DownLoadHistory.Share.ShareId) + ":" +
                    std::to_string(progress.DownLoadHistory.Status));
  }
  std::vector<std::string> List() const {
    std::lock_guard lock(mutex_);
    return list_;
  }

 private:
  mutable std::mutex mutex_;  // guards list_
  std::vector<std::string> list_;
};

TEST(TaskEventsTest, AnOlderStateOfATaskHandedOnLaterIsDropped) {
  // Each step hands on one batch, or (forget > 0) forgets every share with that floor.
  struct Step {
    std::vector<VersionedTask> batch;
    uint64_t forget = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> emitted;
  };
  const std::vector<Case> cases = {
      {"newer states pass in the order handed on",
       {{{State(1, 1), State(2, 2)}}, {{State(1, 3)}}},
       {"1:1", "2:2", "1:3"}},
      {"a stale sweep after a task's final state is dropped for that task only",
       {{{State(1, 5)}}, {{State(1, 4), State(2, 3)}}},
       {"1:5", "2:3"}},
      {"the same state again still passes (an unchanged task in every sweep)",
       {{{State(1, 4)}}, {{State(1, 4)}}},
       {"1:4", "1:4"}},
      {"within one batch too", {{{State(1, 7), State(1, 6), State(1, 8)}}}, {"1:7", "1:8"}},
      {"after forgetting, only versions above the floor pass, for any share",
       {{{State(1, 2)}}, {{}, 9}, {{State(1, 9), State(3, 8), State(1, 10)}}},
       {"1:2", "1:10"}},
      {"forgetting does not lower the floor",
       {{{}, 9}, {{}, 4}, {{State(1, 6), State(1, 11)}}},
       {"1:11"}},
  };
  for (const auto& [name, steps, emitted] : cases) {
    SCOPED_TRACE(name);
    EmittedList list;
    TaskEvents events([&](const TaskProgress& p) { list.Add(p); });
    for (const Step& step : steps) {
      if (step.forget > 0)
        events.Forget(step.forget);
      else
        events.HandOn(step.batch);
    }
    EXPECT_EQ(list.List(), emitted);
  }
}

// An emit that hands on more (a page command run from an event) gets them out after itself,
// on the same thread, rather than waiting for itself.
TEST(TaskEventsTest, EventsHandedOnFromInsideAnEmitFollowIt) {
  EmittedList list;
  std::vector<std::thread::id> threads;
  TaskEvents* self = nullptr;
  TaskEvents events([&](const TaskProgress& p) {
    list.Add(p);
    threads.push_back(std::this_thread::get_id());
    if (p.DownLoadHistory.Share.ShareId == 1) self->HandOn({State(2, 5), State(1, 1)});
  });
  self = &events;
  events.HandOn({State(1, 2), State(3, 3)});
  // 1:1 is older than the 1:2 that made it: dropped. 2:5 was queued after 3:3.
  EXPECT_EQ(list.List(), (std::vector<std::string>{"1:2", "3:3", "2:5"}));
  EXPECT_EQ(threads, std::vector<std::thread::id>(3, std::this_thread::get_id()));
}

// While one thread emits, another that hands on queues behind it and returns at once: the
// running loop emits its events after the ones queued before. No two emits ever run at once,
// and an emit may wait for a thread that hands events on.
TEST(TaskEventsTest, AnotherThreadsEventsQueueBehindTheRunningEmit) {
  EmittedList list;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::thread other;
  TaskEvents* self = nullptr;
  TaskEvents events([&](const TaskProgress& p) {
    if (running.fetch_add(1) != 0) overlapped = true;
    list.Add(p);
    if (p.DownLoadHistory.Share.ShareId == 1 && !other.joinable()) {
      // The other thread's HandOn returns while this emit still runs.
      other = std::thread([&] { self->HandOn({State(2, 9)}); });
      other.join();
    }
    running.fetch_sub(1);
  });
  self = &events;
  events.HandOn({State(1, 1), State(3, 2)});
  events.WaitDrained();
  EXPECT_FALSE(overlapped);
  // 3:2 was queued with 1:1, before the other thread queued 2:9.
  EXPECT_EQ(list.List(), (std::vector<std::string>{"1:1", "3:2", "2:9"}));
}

}  // namespace
