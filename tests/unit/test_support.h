// Small fixtures shared by the unit tests.
#pragma once

#include <stdlib.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/dialogs.h"
#include "common/events.h"
#include "platform/log.h"

namespace velmo_test {

// A fresh folder under the system's temp folder, removed with everything in it at the end.
class TempDir {
 public:
#ifdef _WIN32
  // A random name taken only when nobody has it (create_directory reports an existing one);
  // the path is kept as UTF-8 with "/" separators, as the program keeps its paths.
  TempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const auto folder = std::filesystem::temp_directory_path() /
                          ("velmo-test-" + std::to_string(random()) + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(folder, ec) && !ec) {
        const std::u8string text = folder.generic_u8string();
        path_.assign(text.begin(), text.end());
      }
    }
    if (path_.empty()) std::abort();
  }
#else
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmo-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
#endif
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const {
    return path_;
  }

 private:
  std::string path_;
};

// The whole of a file as bytes; "" when it cannot be read.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())),
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

#ifndef _WIN32
// Runs `check` as an ordinary user: root passes every permission check, so under root it runs
// in a child process that has dropped to the "nobody" ids. True when `check` returned true.
inline bool AsOrdinaryUser(const std::function<bool()>& check) {
  if (::geteuid() != 0) return check();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

// Collects log messages; thread-safe.
class RecordingLog : public platform::LogSink {
 public:
  void Write(std::string_view, std::string_view message) override {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(message);
  }
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
  }

 private:
  mutable std::mutex mutex_;  // guards messages_
  std::vector<std::string> messages_;
};

// Collects emitted events in order; thread-safe.
class RecordingEvents : public common::EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };
  void Emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload});
  }
  std::vector<Event> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;  // guards events_
  std::vector<Event> events_;
};

// The hosts a ProcessState said were heard, in order; thread-safe.
class RecordingHosts : public common::HostListener {
 public:
  void HostHeard(const std::string& ip) override {
    std::lock_guard lock(mutex_);
    heard_.push_back(ip);
  }
  std::vector<std::string> Heard() const {
    std::lock_guard lock(mutex_);
    return heard_;
  }

 private:
  mutable std::mutex mutex_;  // guards heard_
  std::vector<std::string> heard_;
};

// Dialogs that answer from a script: the next answers are queued by the test; with none left,
// every dialog is cancelled.
class ScriptedDialogs : public app::Dialogs {
 public:
  void QueueOpen(std::vector<std::string> paths) {
    std::lock_guard lock(mutex_);
    opens_.push_back(std::move(paths));
  }
  void QueueSave(std::string path) {
    std::lock_guard lock(mutex_);
    saves_.push_back(std::move(path));
  }
  base::Result<std::vector<std::string>> OpenFiles(const std::string&) override {
    std::lock_guard lock(mutex_);
    if (opens_.empty()) return app::DialogCanceled();
    auto paths = std::move(opens_.front());
    opens_.erase(opens_.begin());
    return paths;
  }
  base::Result<std::string> SaveFile(const std::string& proposed) override {
    std::lock_guard lock(mutex_);
    proposals_.push_back(proposed);
    if (saves_.empty()) return app::DialogCanceled();
    auto path = std::move(saves_.front());
    saves_.erase(saves_.begin());
    return path;
  }
  // Drops every queued answer: later dialogs are cancelled.
  void CancelAll() override {
    std::lock_guard lock(mutex_);
    opens_.clear();
    saves_.clear();
  }
  // The path each save dialog proposed, in order.
  std::vector<std::string> Proposals() {
    std::lock_guard lock(mutex_);
    return proposals_;
  }

 private:
  std::mutex mutex_;  // guards every member below
  std::vector<std::vector<std::string>> opens_;
  std::vector<std::string> saves_;
  std::vector<std::string> proposals_;
};

// True when every multi-byte sequence in `text` is complete.
inline bool WholeUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
    if (lead >= 0x80 && lead < 0xc0) return false;
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
    i += length;
  }
  return true;
}

// Waits up to `patience` for `done()` to be true, polling; whether it became true.
template <typename Done>
bool Eventually(Done done, std::chrono::milliseconds patience = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace velmo_test
