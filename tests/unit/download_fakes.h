// Fakes for the download engine's two seams: a serving peer in memory and a disk in memory.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lanHttp/download/transport.h"

namespace velmo_test {

// How the fake peer answers one header request.
struct HeadScript {
  // Head checks hang before replied, so Hang() never reaches the refused branch although its
  // replied is false; with replied false and hang false the reply carries a kUnreachable
  // "connection refused" error and no status.
  bool replied = true;
  long status = 200;
  bool hang = false;  // never answers: waits until the caller abandons the request
  static HeadScript Status(long status) { return {true, status, false}; }
  static HeadScript NoReply() { return {false, 0, false}; }
  static HeadScript Hang() { return {false, 0, true}; }
};

// How the fake peer answers one data request.
struct DataScript {
  // Deliver checks noReply first, before OnReply is called; a status other than 200 reaches
  // OnReply and, if accepted, ends as kComplete with no body.
  long status = 200;
  bool noReply = false;
  // Body bytes delivered before the exchange fails with a read error; npos: all of them.
  size_t failAfter = std::string::npos;
  // Body bytes delivered before the body ends cleanly although more were due; npos: all.
  size_t endAfter = std::string::npos;

  // Default members give status 200 and both limits npos, so the body is sent from the requested
  // offset to its end.
  static DataScript Whole() { return {}; }
  static DataScript Status(long status) {
    return {status, false, std::string::npos, std::string::npos};
  }
  static DataScript NoReply() { return {200, true, std::string::npos, std::string::npos}; }
  // The failure is reported only when n is below the remaining body. Example: 1000 bytes remaining
  // and FailAfter(1500) sends all 1000 bytes and completes.
  static DataScript FailAfter(size_t n) { return {200, false, n, std::string::npos}; }
  // Ends as kComplete after n bytes although more were due, so the outcome alone does not show the
  // shortfall.
  static DataScript EndAfter(size_t n) { return {200, false, std::string::npos, n}; }
};

// One share as the fake peer serves it.
struct ServedShare {
  // Head reports its size as decimal text in contentLength; Post sends it from the offset of the
  // Range header on.
  std::string content;
  std::string modTime = "2025-03-28 17:28:37.1234567 +0800 CST";
  std::vector<HeadScript> heads;  // consumed in order, the last one repeats; empty: 200
  std::vector<DataScript> data;   // likewise; empty: the whole body
};

// Arguments follow the field order of ServedShare.
inline ServedShare Serving(std::string content, std::string modTime,
                           std::vector<HeadScript> heads = {}, std::vector<DataScript> data = {}) {
  return ServedShare{std::move(content), std::move(modTime), std::move(heads), std::move(data)};
}

// A serving peer. Shares are told apart by the "shareId=" of the URL.
class FakePeer : public lanHttp::download::DownloadClient {
 public:
  // Recorded for every call before any script applies, including calls for unknown shares; HEAD
  // entries have an empty body.
  struct Request {
    std::string method;
    int64_t shareId = 0;
    lanHttp::download::HeaderMap headers;
    std::string body;
  };

  // Forgets every share, script, hook and request.
  void Reset() {
    std::lock_guard lock(mutex_);
    shares_.clear();
    headCount_.clear();
    dataCount_.clear();
    requests_.clear();
    inFlight_ = maxInFlight_ = hanging_ = 0;
    released_ = false;
    pieceSize_ = 700;
    onPiece_ = nullptr;
    holdUntil_ = 0;
  }

  // Replaces an earlier share with this id but keeps its headCount_ and dataCount_, so the new
  // scripts are indexed from the count already reached until Reset.
  void Serve(int64_t shareId, ServedShare share) {
    std::lock_guard lock(mutex_);
    shares_[shareId] = std::move(share);
  }
  // Body pieces are handed over in pieces of this many bytes.
  void SetPieceSize(size_t bytes) { pieceSize_ = bytes; }
  // Called (without the fake's lock) before piece `index` of each data reply of `shareId`.
  void OnPiece(std::function<void(int64_t shareId, size_t index)> hook) {
    // Stored without the lock and read by Deliver outside it, so set the hook before requests
    // start.
    onPiece_ = std::move(hook);
  }
  // Data requests wait until this many are in flight at once (or 10 s have passed) before
  // sending their body; for tests of how many routines run together.
  void HoldUntilInFlight(int count) { holdUntil_ = count; }

  // Returns a copy so callers can inspect it while requests keep arriving.
  std::vector<Request> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Moving out of the fresh copy leaves the recorded log untouched.
  std::vector<Request> Requests(const std::string& method, int64_t shareId) const {
    std::vector<Request> out;
    for (Request& r : Requests())
      if (r.method == method && r.shareId == shareId) out.push_back(std::move(r));
    return out;
  }
  // Highest number of Post calls between taking a script and finishing Deliver at once, since the
  // last Reset.
  int MaxInFlight() const {
    std::lock_guard lock(mutex_);
    return maxInFlight_;
  }
  // Waits until a header request hangs (at most 10 s); false if none did.
  bool WaitForHangingHead() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return hanging_ > 0; });
  }

  // Unknown shares answer 404 without using a script. Example: heads {NoReply(), Status(200)}
  // refuse the first request and answer every later one 200 with lastModified and the content
  // length.
  lanHttp::download::HeadReply Head(const std::string& url,
                                    const lanHttp::download::HeaderMap& headers, uint32_t,
                                    const lanHttp::download::KeepWaiting& keepWaiting) override {
    std::unique_lock lock(mutex_);
    const int64_t id = ShareIdOf(url);
    requests_.push_back({"HEAD", id, headers, ""});
    lanHttp::download::HeadReply reply;
    auto it = shares_.find(id);
    if (it == shares_.end()) {
      reply.replied = true;
      reply.status = 404;
      return reply;
    }
    // Post-increment: the first request uses index 0; Next repeats the last script for later
    // indices.
    HeadScript script = Next(it->second.heads, headCount_[id]++);
    if (script.hang) {
      // A peer that accepted the connection and never answers: asked often, as the real client asks
      // at least once a second.
      ++hanging_;
      // Wakes WaitForHangingHead.
      changed_.notify_all();
      // Unlocks so other requests and test queries proceed while this one polls keepWaiting every
      // 10 ms.
      lock.unlock();
      while (keepWaiting()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lock.lock();
      --hanging_;
      // Returns only after keepWaiting turns false, and then with an error rather than a status.
      reply.error = base::Error("callback aborted");
      return reply;
    }
    reply.replied = script.replied;
    if (!script.replied) {
      reply.error = base::Error(base::ErrorKind::kUnreachable, "connection refused");
      return reply;
    }
    reply.status = script.status;
    // Only a 200 fills lastModified and contentLength; other statuses leave them as HeadReply
    // defaults.
    if (script.status == 200) {
      reply.lastModified = it->second.modTime;
      reply.contentLength = std::to_string(it->second.content.size());
    }
    return reply;
  }

  // Records the request and copies the script and content under the lock, then delivers outside it
  // so several Posts can stream at once and the OnPiece hook may call back into the fake.
  lanHttp::download::DataOutcome Post(const std::string& url,
                                      const lanHttp::download::HeaderMap& headers,
                                      const std::string& body, uint32_t,
                                      lanHttp::download::DataReceiver& receiver) override {
    using lanHttp::download::DataEnd;
    const int64_t id = ShareIdOf(url);
    std::string content;
    DataScript script;
    {
      std::unique_lock lock(mutex_);
      requests_.push_back({"POST", id, headers, body});
      auto it = shares_.find(id);
      // An unknown share neither uses a script nor counts as in flight.
      if (it == shares_.end()) return {DataEnd::kNoReply, base::Error("no such share")};
      script = Next(it->second.data, dataCount_[id]++);
      content = it->second.content;
      ++inFlight_;
      maxInFlight_ = std::max(maxInFlight_, inFlight_);
      changed_.notify_all();
      // Each caller waits until holdUntil_ requests are in flight or an earlier one was released;
      // the first to return sets released_. Example: holdUntil_ 3 blocks two Posts until the third
      // arrives, and a fourth passes at once.
      if (holdUntil_ > 0) {
        changed_.wait_for(lock, std::chrono::seconds(10),
                          [&] { return inFlight_ >= holdUntil_ || released_; });
        released_ = true;
      }
    }
    auto outcome = Deliver(id, content, headers, script, receiver);
    // inFlight_ drops only after the whole body is delivered, so MaxInFlight covers the full
    // transfer.
    std::lock_guard lock(mutex_);
    --inFlight_;
    return outcome;
  }

 private:
  // An empty list yields a default script (a 200 header answer, or the whole body); indices past
  // the end repeat the last entry. Example: three scripts, index 5 gives scripts[2].
  template <typename T>
  static T Next(const std::vector<T>& scripts, size_t index) {
    if (scripts.empty()) return T{};
    return scripts[std::min(index, scripts.size() - 1)];
  }

  // stoll reads the digits after "shareId=" and stops at the first non-digit such as '&'; a URL
  // without the key maps to id 0, and stoll throws if no number follows.
  static int64_t ShareIdOf(const std::string& url) {
    const size_t at = url.find("shareId=");
    return at == std::string::npos ? 0 : std::stoll(url.substr(at + 8));
  }

  lanHttp::download::DataOutcome Deliver(int64_t id, const std::string& content,
                                         const lanHttp::download::HeaderMap& headers,
                                         const DataScript& script,
                                         lanHttp::download::DataReceiver& receiver) {
    using lanHttp::download::DataEnd;
    if (script.noReply)
      return {DataEnd::kNoReply, base::Error(base::ErrorKind::kUnreachable, "connection refused")};
    // A receiver that rejects the status ends the exchange as abandoned before any body byte.
    if (!receiver.OnReply(script.status)) return {DataEnd::kAbandoned, {}};
    if (script.status != 200) return {DataEnd::kComplete, {}};
    size_t offset = 0;
    // Parses after the six-character "bytes=" prefix; stoull stops at '-'. Example: "bytes=1400-"
    // gives offset 1400.
    if (auto range = headers.find("Range"); range != headers.end())
      offset = std::stoull(range->second.substr(6));
    // An offset past the content leaves nothing to send, and the exchange completes with no body.
    std::string rest = offset <= content.size() ? content.substr(offset) : "";
    // Example: 2000 bytes remaining, FailAfter(1500), piece size 700: pieces of 700, 700 and 100
    // go out, then kFailed.
    const size_t limit = std::min({rest.size(), script.failAfter, script.endAfter});
    size_t sent = 0;
    for (size_t index = 0; sent < limit; ++index) {
      // Called before each piece, outside the fake's lock.
      if (onPiece_) onPiece_(id, index);
      const size_t n = std::min(pieceSize_, limit - sent);
      if (!receiver.OnData(rest.data() + sent, n)) return {DataEnd::kAbandoned, {}};
      sent += n;
    }
    // A cut by endAfter alone, or a failAfter at or past the remaining size, ends as kComplete.
    if (script.failAfter != std::string::npos && script.failAfter < rest.size())
      return {DataEnd::kFailed,
              base::Error(base::ErrorKind::kUnreachable, "connection reset by peer")};
    return {DataEnd::kComplete, {}};
  }

  // These three sit above the mutex and are read and written without it, so set them before
  // requests start.
  size_t pieceSize_ = 700;
  std::function<void(int64_t, size_t)> onPiece_;
  int holdUntil_ = 0;

  mutable std::mutex mutex_;  // guards every member below
  std::condition_variable changed_;
  std::map<int64_t, ServedShare> shares_;
  std::map<int64_t, size_t> headCount_;
  std::map<int64_t, size_t> dataCount_;
  std::vector<Request> requests_;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
  int hanging_ = 0;
  // Once set, it stays set until Reset, so later requests skip the hold.
  bool released_ = false;
};

// A disk in memory, with faults to inject per path.
class FakeDisk : public lanHttp::download::LocalFiles {
 public:
  // The default modTime differs from the text Open and WriteAt stamp, so tests can tell a touched
  // file from one only Put.
  struct File {
    std::string bytes;
    std::string modTime = "2001-01-01 00:00:00 +0000 UTC";
  };

  // Forgets every file and fault.
  void Reset() {
    std::lock_guard lock(mutex_);
    files_.clear();
    notes_.clear();
    failOpen_.clear();
    failRemove_.clear();
    failSetTimes_.clear();
    failWrites_.clear();
    writes_ = 0;
  }

  void Put(const std::string& path, File file) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(file);
  }
  std::optional<File> Get(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  // Counts every WriteAt attempt, including those failed by FailWrites.
  int Writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  std::optional<std::string> Note(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = notes_.find(path);
    if (it == notes_.end()) return std::nullopt;
    return it->second;
  }
  void PutNote(const std::string& path, std::string note) {
    std::lock_guard lock(mutex_);
    notes_[path] = std::move(note);
  }
  // Faults last until Reset; an open fault also keeps Open from creating the file.
  void FailOpen(const std::string& path) { Fault(failOpen_, path); }
  void FailRemove(const std::string& path) { Fault(failRemove_, path); }
  void FailSetTimes(const std::string& path) { Fault(failSetTimes_, path); }
  // The next `count` writes to `path` fail.
  void FailWrites(const std::string& path, int count) {
    std::lock_guard lock(mutex_);
    failWrites_[path] = count;
  }

  std::optional<lanHttp::download::LocalFileInfo> Stat(const std::string& path) override {
    std::lock_guard lock(mutex_);
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return lanHttp::download::LocalFileInfo{static_cast<int64_t>(it->second.bytes.size()),
                                            it->second.modTime};
  }
  // Removing an absent file succeeds, and the path's note stays in place.
  base::Error Remove(const std::string& path) override {
    std::lock_guard lock(mutex_);
    if (failRemove_.count(path))
      return base::Error(base::ErrorKind::kNoPermission, "remove " + path + ": permission denied");
    files_.erase(path);
    return {};
  }
  // try_emplace creates an empty file stamped with the write time but never truncates an existing
  // one.
  base::Result<std::unique_ptr<lanHttp::download::LocalFile>> Open(
      const std::string& path) override {
    std::lock_guard lock(mutex_);
    if (failOpen_.count(path))
      return base::Error(base::ErrorKind::kNoPermission, "open " + path + ": permission denied");
    files_.try_emplace(path, File{"", "2026-12-15 12:00:00 +0000 UTC"});
    // The handle holds a reference to this disk, so the disk must outlive every handle.
    return std::unique_ptr<lanHttp::download::LocalFile>(std::make_unique<Handle>(*this, path));
  }
  base::Error SetTimes(const std::string& path, const std::string& modTime) override {
    std::lock_guard lock(mutex_);
    if (failSetTimes_.count(path)) return base::Error("chtimes " + path + ": not permitted");
    // operator[] creates an empty file when the path is absent.
    files_[path].modTime = modTime;
    return {};
  }
  std::optional<std::string> ReadNote(const std::string& path) override { return Note(path); }
  // Always succeeds and replaces any earlier note whole.
  base::Error WriteNote(const std::string& path, const std::string& note) override {
    PutNote(path, note);
    return {};
  }
  base::Error RemoveNote(const std::string& path) override {
    std::lock_guard lock(mutex_);
    notes_.erase(path);
    return {};
  }

 private:
  class Handle : public lanHttp::download::LocalFile {
   public:
    Handle(FakeDisk& disk, std::string path) : disk_(disk), path_(std::move(path)) {}
    // Handle is nested, so it locks the disk's mutex and reaches its private members directly.
    base::Error WriteAt(const char* data, size_t size, int64_t offset) override {
      std::lock_guard lock(disk_.mutex_);
      ++disk_.writes_;
      // operator[] inserts a zero count for paths never faulted, so they pass.
      if (int& fails = disk_.failWrites_[path_]; fails > 0) {
        --fails;
        return base::Error(base::ErrorKind::kDiskFull, "write: no space left on device");
      }
      // A path removed after Open is recreated by this write.
      std::string& bytes = disk_.files_[path_].bytes;
      // Writing past the end pads the gap with NUL bytes. Example: 5 bytes at offset 6 of an empty
      // file give six NULs then the data.
      if (bytes.size() < static_cast<size_t>(offset) + size) bytes.resize(offset + size, '\0');
      std::copy(data, data + size, bytes.begin() + offset);
      // Each successful write restamps modTime, so a time set by SetTimes is lost on the next
      // write.
      disk_.files_[path_].modTime = "2026-12-15 12:00:00 +0000 UTC";  // "now"
      return {};
    }

   private:
    FakeDisk& disk_;
    std::string path_;
  };

  void Fault(std::set<std::string>& set, const std::string& path) {
    std::lock_guard lock(mutex_);
    set.insert(path);
  }

  mutable std::mutex mutex_;  // guards every member below
  std::map<std::string, File> files_;
  std::map<std::string, std::string> notes_;  // resume notes by the path of their file
  std::set<std::string> failOpen_, failRemove_, failSetTimes_;
  std::map<std::string, int> failWrites_;
  int writes_ = 0;
};

}  // namespace velmo_test
