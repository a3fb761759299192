// Desktop notices about what happened while the user looked elsewhere: files that arrived from a
// phone or a peer, and downloads that finished or failed. They are read off the page events
// (the event sink sits in front of the bridge), so they tell exactly what the page is told.
//
// Files arrive one request each, so a phone sending twenty photos would mean twenty notices; the
// arrivals of one sender are gathered until that sender has been quiet for a moment and then
// told in one notice.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "common/events.h"

namespace shell {

// What one notice says. `folder` is where its open-folder action leads; empty for none.
struct Notice {
  std::string summary;
  std::string body;
  std::string folder;
  bool operator==(const Notice&) const = default;
};

// Milliseconds.
struct NoticeTiming {
  // A sender's arrivals are told once nothing more came from it for this long...
  int64_t quietMs = 1500;
  // ...or at the latest this long after the first of them, so a long stream still shows.
  int64_t longestHoldMs = 10000;
};

// Turns page events into notices. Times are passed in (milliseconds of a steady clock), so the
// rules hold without a clock. Not thread-safe: its owner locks.
class NoticeBatcher {
 public:
  explicit NoticeBatcher(NoticeTiming timing = {}) : timing_(timing) {}

  // Whether events of this name can lead to a notice at all.
  static bool Concerns(std::string_view eventName);
  // Reads one page event that arrived at `nowMs`. `senderName` is what this host calls the
  // sender of a received file (a peer's nick), empty when it does not know it (a phone).
  void Take(std::string_view eventName, const nlohmann::ordered_json& payload, int64_t nowMs,
            const std::string& senderName = "");
  // What a notice tells, before it is put in words: a download that ended, or a sender's
  // arrivals.
  struct Ended {
    bool complete = false;
    std::string title;
    std::string reason;  // the record's reason; empty when none
    std::string folder;
  };
  struct Arrivals {
    std::string from;    // the sender's address
    std::string name;    // the sender's nick, or empty
    std::string folder;  // where the first file landed
    std::string firstTitle;
    int count = 0;
    int64_t firstMs = 0;
    int64_t lastMs = 0;
  };
  using News = std::variant<Ended, Arrivals>;

  // The news due at `nowMs`, oldest first; handed out once.
  std::vector<News> TakeDueNews(int64_t nowMs);
  // The same, in words of `language` ("zh" or "en"; anything else counts as "zh").
  std::vector<Notice> TakeDue(int64_t nowMs, std::string_view language = "zh");
  // One piece of news in words of `language`.
  static Notice Words(const News& news, std::string_view language);
  // When the next notice falls due, if any is waiting.
  std::optional<int64_t> NextDueMs() const;

 private:
  void Arrived(const nlohmann::ordered_json& record, int64_t nowMs, const std::string& name);
  void DownloadChanged(const nlohmann::ordered_json& record);
  int64_t DueMs(const Arrivals& batch) const;

  const NoticeTiming timing_;
  std::vector<Arrivals> arriving_;  // one per sender, oldest first
  std::vector<News> ready_;         // told as soon as they are taken
  // Shares whose download was seen queued or running: only their end is news (a row of an old
  // download that a sweep repeats is not). Bounded; the smallest (oldest) id goes first.
  std::set<int64_t> running_;
};

// An event sink in front of another: every event goes on to `inner` unchanged, and the notices
// they make are handed to `show` on a thread of this object's, never under a lock and never on
// the emitting thread. `inner` must outlive this object.
class DesktopNotices final : public common::EventSink {
 public:
  using Show = std::function<void(const Notice&)>;
  // The nick of the host at an address, empty when none is known. Called on the emitting
  // thread, without this object's lock.
  using NameOf = std::function<std::string(const std::string& ip)>;
  // The language the pages speak ("zh" or "en"), so notices speak it too. Called on this
  // object's thread when notices are due, without its lock; "zh" when not given.
  using LanguageOf = std::function<std::string()>;
  DesktopNotices(common::EventSink& inner, Show show, NameOf nameOf = {}, NoticeTiming timing = {},
                 LanguageOf languageOf = {});
  ~DesktopNotices() override;
  DesktopNotices(const DesktopNotices&) = delete;
  DesktopNotices& operator=(const DesktopNotices&) = delete;

  void Emit(std::string_view name, const nlohmann::ordered_json& payload) override;

 private:
  using Clock = std::chrono::steady_clock;
  static int64_t NowMs();
  void Run();

  // Constant after construction.
  common::EventSink& inner_;
  const Show show_;
  const NameOf nameOf_;
  const LanguageOf languageOf_;

  base::Mutex mutex_;  // guards the batcher and the stop flag
  base::CondVar changed_;
  NoticeBatcher batcher_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;

  std::thread teller_;  // last: starts once everything above is in place
};

}  // namespace shell
