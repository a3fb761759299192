// The page's commands for downloads and the download history.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/command_registry.h"
#include "base/result.h"
#include "common/records.h"

namespace app {

class App;

// Every command may run on several bridge threads at once. The App (and the download engine
// it was given) must outlive this object.
class DownloadCommands {
 public:
  explicit DownloadCommands(App& app) : app_(app) {}

  // Makes each command callable as window.go.main.App.<Name>.
  void Register(CommandRegistry& bridge);

  // Hands a download of `record`'s share (served by `address`) to the engine. mode "continue"
  // resumes the record's own file without a dialog; anything else asks for a folder and
  // replaces the file there. The result is the engine's record for that share.
  base::Result<common::DownLoadHistory> DownLoad(common::DownLoadHistory record,
                                                 const std::string& address,
                                                 const std::string& mode);
  // The same without a dialog, for the command line: downloads into `folder` (absolute, an
  // existing folder this user may write to) under the share's title, never replacing a file:
  // a partial copy of the same version is resumed, a complete one is kept.
  base::Result<common::DownLoadHistory> DownLoadTo(common::DownLoadHistory record,
                                                   const std::string& address,
                                                   const std::string& folder);
  // Continues `record`'s download (a failed one whose host is back) without a dialog: only
  // from the share of the same id on the host at record.Share.Ip, and only into a partial
  // copy of the version that host serves now (lanHttp::download::kResumeOnly).
  base::Result<common::DownLoadHistory> ResumeByItself(common::DownLoadHistory record);
  // Stops the download of one share; returns once it has stopped (at once when none runs).
  base::Error DownLoadTaskStop(int64_t shareId);
  // One page of download (kind non-zero) or received-upload (kind 0) records.
  common::DownLoadHistoryList GetHistoryList(const std::string& title,
                                             const std::vector<std::string>& exts, uint8_t kind,
                                             int64_t pageSize, int64_t pageIndex);
  // Deletes the records with these ids (decimal text); nothing when one is not a number.
  base::Error DelHistory(const std::vector<std::string>& ids);
  // Shows the downloaded file in its folder / opens it with its default program. A missing
  // file resets its record to "not downloaded" and fails with "本地文件已被删除，请重新下载。".
  base::Error OpenDir(int64_t historyId, const std::string& path);
  base::Error OpenFile(int64_t historyId, const std::string& path);

 private:
  // The share `record` names as the registry holds it now, or the page's error text.
  base::Result<common::Share> FindShare(const common::DownLoadHistory& record,
                                        const std::string& address);
  // Hands the download to the engine; the result is the engine's record for the share.
  base::Result<common::DownLoadHistory> Enqueue(common::DownLoadHistory record,
                                                const common::Share& share, uint8_t overwrite);
  // The record's row is reset when the file at `path` is gone; the error says so.
  base::Error CheckLocalFile(int64_t historyId, const std::string& path);

  App& app_;
};

}  // namespace app
