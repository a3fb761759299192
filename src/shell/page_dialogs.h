// File dialogs shown by the page itself (browser mode): the program emits "velmo:dialog" and
// the page's in-page picker answers through the bridge (POST /bridge/dialog/<id>).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dialogs.h"
#include "base/mutex.h"
#include "base/result.h"
#include "common/events.h"

namespace shell {

class PageDialogs final : public app::Dialogs {
 public:
  // `events` receives the dialog requests and must outlive this object. A dialog nobody
  // answers within `timeout` counts as cancelled.
  PageDialogs(common::EventSink& events, std::chrono::milliseconds timeout);

  // Block the calling command thread until the page answers, the timeout runs out or
  // CancelAll is called. Any number may wait at once.
  base::Result<std::vector<std::string>> OpenFiles(const std::string& initialDir) override;
  base::Result<std::string> SaveFile(const std::string& proposedPath) override;

  enum class AnswerStatus {
    kAccepted,   // the waiting command has its answer
    kUnknownId,  // no dialog with this id is waiting (never was, answered, or timed out)
    kInvalid,    // not {"cancel": true} nor a non-empty list of absolute paths
  };
  // The page's answer to dialog `id`: {"paths": [...]} or {"cancel": true}. Any thread.
  AnswerStatus Answer(std::string_view id, const nlohmann::ordered_json& answer);

  // The "velmo:dialog" payloads of the dialogs still waiting, so that a page that connects
  // (or reconnects) after a dialog was opened can still show it.
  std::vector<nlohmann::ordered_json> Pending() const;

  // Cancels every waiting dialog and every later one. For shutdown; not reversible.
  void CancelAll() override;

 private:
  struct Waiting {
    nlohmann::ordered_json request;  // the "velmo:dialog" payload
    bool answered = false;
    bool canceled = false;
    std::vector<std::string> paths;
  };

  // Emits the request for `kind` and waits for its answer; an error is "dialog canceled"
  // (or the random generator's failure).
  base::Result<std::vector<std::string>> Ask(const char* kind, const std::string& path);

  common::EventSink& events_;
  const std::chrono::milliseconds timeout_;

  mutable base::Mutex mutex_;  // guards waiting_, closed_ and the fields of every Waiting
  base::CondVar changed_;
  std::map<std::string, std::shared_ptr<Waiting>, std::less<>> waiting_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace shell
