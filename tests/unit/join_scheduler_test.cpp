// The join scheduler with exchanges that the test ends by hand and a clock it moves: which
// joins start an exchange, which wait, which are coalesced or dropped, and how a burst from
// addresses that fail leaves room for a newcomer.
#include "lanNet/join_scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

// Exchanges that run until the test ends them.
class HeldExchanges {
 public:
  void Start(const std::string& ip, lanNet::JoinScheduler::Done done) {
    std::lock_guard lock(mutex_);
    started_.push_back(ip);
    held_[ip] = std::move(done);
  }
  // Ends the running exchange with `ip`.
  void End(const std::string& ip, bool succeeded) {
    lanNet::JoinScheduler::Done done;
    {
      std::lock_guard lock(mutex_);
      auto it = held_.find(ip);
      ASSERT_NE(it, held_.end()) << ip << " is not running";
      done = std::move(it->second);
      held_.erase(it);
    }
    done(succeeded);
  }
  void EndAll(bool succeeded) {
    for (const std::string& ip : Held()) End(ip, succeeded);
  }
  std::vector<std::string> Held() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ips;
    for (const auto& [ip, done] : held_) ips.push_back(ip);
    return ips;
  }
  // Every start so far, in order; cleared.
  std::vector<std::string> TakeStarted() {
    std::lock_guard lock(mutex_);
    return std::exchange(started_, {});
  }

 private:
  std::mutex mutex_;  // guards the members below
  std::vector<std::string> started_;
  std::map<std::string, lanNet::JoinScheduler::Done> held_;
};

class JoinSchedulerTest : public ::testing::Test {
 protected:
  void Make(lanNet::JoinScheduler::Options options) {
    scheduler_ = std::make_unique<lanNet::JoinScheduler>(
        [this](const std::string& ip, lanNet::JoinScheduler::Done done) {
          exchanges_.Start(ip, std::move(done));
        },
        options, [this] { return now_; });
  }
  void TearDown() override {
    if (!scheduler_) return;
    std::thread stopper([this] { scheduler_->Stop(); });
    // The stop drops what waits at once; the running exchanges end here.
    while (!scheduler_->Look().waiting.empty()) std::this_thread::yield();
    exchanges_.EndAll(false);
    stopper.join();
  }
  std::vector<std::string> Waiting() { return scheduler_->Look().waiting; }
  std::vector<std::string> Running() { return scheduler_->Look().running; }

  HeldExchanges exchanges_;
  Clock::time_point now_ = Clock::time_point() + 1h;
  std::unique_ptr<lanNet::JoinScheduler> scheduler_;
};

lanNet::JoinScheduler::Options Places(size_t inFlight, size_t afterFailure, size_t waiting) {
  lanNet::JoinScheduler::Options options;
  options.maxInFlight = inFlight;
  options.maxInFlightAfterFailure = afterFailure;
  options.maxWaiting = waiting;
  options.settled = 3s;
  options.failureMemory = 60s;
  return options;
}

TEST_F(JoinSchedulerTest, OneExchangePerAddressAndRepeatsCoalesced) {
  Make(Places(1, 1, 8));
  struct Case {
    const char* name;
    std::function<void()> before;  // what happens before the join from "a"
    bool starts;                   // the join from "a" starts an exchange
  };
  const std::vector<Case> cases = {
      {"first join", [] {}, true},
      {"repeat while it runs", [] {}, false},
      {"repeat just after it succeeded", [&] { exchanges_.End("a", true); }, false},
      {"repeat once the success has settled", [&] { now_ += 3s; }, true},
      {"repeat after it failed", [&] { exchanges_.End("a", false); }, true},
      {"repeat after another success, once the host left",
       [&] {
         exchanges_.End("a", true);
         scheduler_->Forget("a");
       },
       true},
  };
  for (const auto& [name, before, starts] : cases) {
    before();
    exchanges_.TakeStarted();
    scheduler_->Join("a");
    scheduler_->Join("a");  // a second adapter's copy of the same join
    EXPECT_EQ(exchanges_.TakeStarted(),
              starts ? std::vector<std::string>{"a"} : std::vector<std::string>{})
        << name;
    EXPECT_THAT(Waiting(), IsEmpty()) << name;
  }
}

TEST_F(JoinSchedulerTest, FullPlacesQueueAndAFullQueueDropsItsOldest) {
  Make(Places(2, 1, 3));
  for (const char* ip : {"a", "b", "c", "d", "c", "e", "f"}) scheduler_->Join(ip);
  EXPECT_THAT(exchanges_.TakeStarted(), ElementsAre("a", "b"));
  // "c" waited longest and gave way to "f"; its repeat did not move it or take a place.
  EXPECT_THAT(Waiting(), ElementsAre("d", "e", "f"));

  exchanges_.End("b", true);
  EXPECT_THAT(exchanges_.TakeStarted(), ElementsAre("d"));
  exchanges_.End("a", false);
  exchanges_.End("d", false);
  EXPECT_THAT(exchanges_.TakeStarted(), ElementsAre("e", "f"));
  exchanges_.EndAll(true);
  scheduler_->WaitIdle();
  EXPECT_THAT(Running(), IsEmpty());
}

TEST_F(JoinSchedulerTest, AddressesThatFailedWaitBehindAndKeepPlacesFree) {
  Make(Places(3, 1, 8));
  for (const char* ip : {"x", "y", "z"}) scheduler_->Join(ip);
  exchanges_.EndAll(false);
  exchanges_.TakeStarted();

  // Their repeats share one place between them; the other two stay free.
  for (const char* ip : {"x", "y", "z"}) scheduler_->Join(ip);
  EXPECT_THAT(exchanges_.TakeStarted(), ElementsAre("x"));
  EXPECT_THAT(Waiting(), ElementsAre("y", "z"));
  scheduler_->Join("new1");
  scheduler_->Join("new2");
  EXPECT_THAT(exchanges_.TakeStarted(), ElementsAre("new1", "new2"));

  // When places free up, addresses that have not failed go first.
  scheduler_->Join("new3");
  exchanges_.End("x", false);
  EXPECT_THAT(exchanges_.TakeStarted(), ElementsAre("new3"));
  EXPECT_THAT(Waiting(), ElementsAre("y", "z"));
  exchanges_.End("new1", true);
  EXPECT_THAT(exchanges_.TakeStarted(), ElementsAre("y"));

  // A failure is forgotten after a while: the address is first in line again.
  exchanges_.EndAll(false);
  exchanges_.TakeStarted();
  now_ += 61s;
  scheduler_->Join("y");
  EXPECT_THAT(exchanges_.TakeStarted(), ElementsAre("y"));
}

// The burst this scheduler exists for: 200 addresses whose exchanges never succeed keep sending
// joins; a newcomer that joins among them starts its exchange at once.
TEST_F(JoinSchedulerTest, NewcomerStartsAtOnceDuringABurstOfFailingJoins) {
  Make(Places(8, 4, 64));
  std::vector<std::string> burst;
  for (int i = 0; i < 200; ++i) burst.push_back("10.0.1." + std::to_string(i));
  // Each address's first exchange fails; after that they stall, as with peers that accept
  // and never answer, while every address keeps sending joins.
  for (const std::string& ip : burst) {
    scheduler_->Join(ip);
    exchanges_.End(ip, false);
  }
  for (int round = 0; round < 4; ++round)
    for (const std::string& ip : burst) scheduler_->Join(ip);
  exchanges_.TakeStarted();
  // The addresses that failed hold only their share of the places, and a bounded queue.
  EXPECT_EQ(Running().size(), 4u);
  EXPECT_EQ(Waiting().size(), 64u);

  scheduler_->Join("10.0.0.99");
  EXPECT_THAT(exchanges_.TakeStarted(), ElementsAre("10.0.0.99"));
}

TEST_F(JoinSchedulerTest, StopDropsWhatWaitsAndLaterJoins) {
  Make(Places(1, 1, 8));
  scheduler_->Join("a");
  scheduler_->Join("b");
  std::thread stopper([this] { scheduler_->Stop(); });
  while (!Waiting().empty()) std::this_thread::yield();
  exchanges_.End("a", true);  // lets the stop return
  stopper.join();
  scheduler_->Join("c");
  EXPECT_THAT(exchanges_.TakeStarted(), ElementsAre("a"));
  EXPECT_THAT(Running(), IsEmpty());
}

}  // namespace
