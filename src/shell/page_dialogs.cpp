/*
 * Ask gives each dialog a random id, registers a shared Waiting record under the mutex, emits the
 * request and waits on the condition variable. Answer, from any thread, fills that record and
 * wakes every waiter. SaveFile takes the first path Ask returns. CancelAll sets closed_, which
 * ends current waits and makes later Ask calls return at once.
 */
#include "shell/page_dialogs.h"

#include <filesystem>
#include <utility>

#include "base/mutex.h"
#include "platform/random.h"
#include "protocol/protocol.h"

namespace shell {
namespace {

// Answers carry absolute paths picked in the in-page listing; anything else (a relative path,
// a number, an empty text) is a broken page and is refused rather than guessed at.
bool ReadPaths(const nlohmann::ordered_json& list, std::vector<std::string>& paths) {
  // On a false return `paths` may hold the items read so far; Answer then discards them with
  // kInvalid.
  if (!list.is_array() || list.empty()) return false;
  for (const auto& item : list) {
    if (!item.is_string()) return false;
    std::filesystem::path path(item.get<std::string>());
    if (!path.is_absolute()) return false;
    // "/a/./b/../c" is stored as "/a/c".
    paths.push_back(path.lexically_normal().string());
  }
  return true;
}

}  // namespace

PageDialogs::PageDialogs(common::EventSink& events, std::chrono::milliseconds timeout)
    : events_(events), timeout_(timeout) {}

base::Result<std::vector<std::string>> PageDialogs::OpenFiles(const std::string& initialDir) {
  return Ask("open-files", initialDir);
}

base::Result<std::string> PageDialogs::SaveFile(const std::string& proposedPath) {
  auto chosen = Ask("save-file", proposedPath);
  if (!chosen.ok()) return chosen.error();
  // An accepted answer holds at least one path (ReadPaths needs a non-empty list), so front() has
  // an element.
  return chosen.value().front();
}

base::Result<std::vector<std::string>> PageDialogs::Ask(const char* kind, const std::string& path) {
  auto id = platform::RandomHex(8);
  if (!id.ok()) return id.error();
  auto waiting = std::make_shared<Waiting>();
  waiting->request = {{"id", id.value()}, {"kind", kind}, {"path", path}};
  {
    base::MutexLock lock(mutex_);
    // After CancelAll a dialog is neither registered nor emitted.
    if (closed_) return app::DialogCanceled();
    waiting_.emplace(id.value(), waiting);
  }
  // Registered before it is shown, so an answer can never arrive for an unknown id.
  events_.Emit(protocol::kEventDialog, waiting->request);

  bool answered = false;
  std::vector<std::string> paths;
  {
    base::MutexLock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    // Ends once the answer is in, CancelAll has run, or WaitUntil returns false; the flags are
    // rechecked after each wake.
    while (!waiting->answered && !closed_ && changed_.WaitUntil(mutex_, deadline)) {
    }
    // Erased on every exit, so an answer arriving after the timeout gets kUnknownId.
    waiting_.erase(id.value());
    answered = waiting->answered && !waiting->canceled;
    paths = std::move(waiting->paths);
  }
  if (!answered) return app::DialogCanceled();
  return paths;
}

PageDialogs::AnswerStatus PageDialogs::Answer(std::string_view id,
                                              const nlohmann::ordered_json& answer) {
  bool cancel = false;
  std::vector<std::string> paths;
  if (!answer.is_object()) return AnswerStatus::kInvalid;
  // Only a literal true cancels; {"cancel": false} is judged by its "paths" like any other answer.
  if (auto found = answer.find("cancel"); found != answer.end() && *found == true) {
    cancel = true;
  } else if (auto list = answer.find("paths"); list == answer.end() || !ReadPaths(*list, paths)) {
    return AnswerStatus::kInvalid;
  }
  {
    base::MutexLock lock(mutex_);
    auto found = waiting_.find(id);
    // A second answer to the same id is refused, since `answered` is already set.
    if (found == waiting_.end() || found->second->answered) return AnswerStatus::kUnknownId;
    Waiting& waiting = *found->second;
    waiting.answered = true;
    waiting.canceled = cancel;
    // A save dialog names one file: the first path is the choice.
    if (!cancel && waiting.request["kind"] == "save-file") paths.resize(1);
    waiting.paths = std::move(paths);
  }
  changed_.NotifyAll();
  return AnswerStatus::kAccepted;
}

std::vector<nlohmann::ordered_json> PageDialogs::Pending() const {
  base::MutexLock lock(mutex_);
  std::vector<nlohmann::ordered_json> requests;
  for (const auto& [id, waiting] : waiting_) {
    if (!waiting->answered) requests.push_back(waiting->request);
  }
  return requests;
}

void PageDialogs::CancelAll() {
  {
    base::MutexLock lock(mutex_);
    closed_ = true;
  }
  changed_.NotifyAll();
}

}  // namespace shell
