#include "app/download_commands.h"

#include <filesystem>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/command_args.h"
#include "common/integer.h"
#include "common/records_json.h"
#include "lanHttp/download/auto_resume.h"
#include "lanHttp/download/engine.h"
#include "lanHttp/download/local_path.h"
#include "platform/fs.h"
#include "platform/launch.h"
#include "platform/local_file.h"
#include "platform/log.h"
#include "platform/part_file.h"

namespace app {
namespace {

using Json = nlohmann::ordered_json;
namespace download = lanHttp::download;

constexpr const char* kFileGone = "本地文件已被删除，请重新下载。";
constexpr std::string_view kLogRememberFolderFailed = "保存下载文件夹失败：";

// What an open command could not do; the path and the opener's reason follow.
constexpr std::string_view kCannotOpenFile = "无法打开文件 ";
constexpr std::string_view kCannotOpenFolder = "无法打开文件夹 ";

// The opener's `error` (its reason alone) as the command's: what could not be opened, and why.
base::Error SayWhatFailed(const base::Error& error, std::string_view what,
                          const std::string& path) {
  if (!error) return {};
  return base::Error(error.kind(), std::string(what) + path + "：" + error.text(), error.code());
}

// Settings handed to the engine with every download.
download::Config DownloadConfig() {
  download::Config config;
  config.Retry = 3;
  config.RetryTime = 500;
  config.TimeOut = 18000;
  config.CacheSize = 5242880;
  return config;
}

}  // namespace

base::Result<common::Share> DownloadCommands::FindShare(const common::DownLoadHistory& record,
                                                        const std::string& address) {
  if (app_.options().downloadEngine == nullptr) return base::Error(download::kNotStarted);
  common::netShare& registry = app_.state().hostRegistry;
  common::Share share = registry.Get(record.Share.ShareId, address).value();
  if (share.ShareId == 0) share = registry.GetSame(record.Title, record.Size);
  if (share.ShareId == 0)
    return base::Error(base::ErrorKind::kNotFound, "共享文件：" + record.Share.Title +
                                                       "已移除共享或共享文件已到期，无法下载。");
  return share;
}

base::Result<common::DownLoadHistory> DownloadCommands::Enqueue(common::DownLoadHistory record,
                                                                const common::Share& share,
                                                                uint8_t overwrite) {
  record.Status = common::kStatusQueued;
  record.Share = share;
  record.Ip = share.Ip;
  // A new record, or one that lost its title, takes the share's.
  if (record.HistoryId == 0 || record.Title.empty()) {
    record.Title = share.Title;
    record.Ext = share.Ext;
    record.Size = share.Size;
  }
  const std::vector<common::DownLoadHistory> added =
      app_.options().downloadEngine->AddDownLoadTask(DownloadConfig(), {record}, overwrite);
  if (added.empty()) return base::Error(download::kNotStarted);
  return added.front();
}

base::Result<common::DownLoadHistory> DownloadCommands::DownLoad(common::DownLoadHistory record,
                                                                 const std::string& address,
                                                                 const std::string& mode) {
  auto share = FindShare(record, address);
  if (!share.ok()) return share.error();
  uint8_t overwrite = 0;
  if (mode != "continue") {
    // The title comes from a peer: only its last plain element names a file here.
    const std::string folder = app_.DownloadFolder();
    const std::string name = download::DownloadName(share.value().Title);
    auto chosen = app_.dialogs().SaveFile(download::JoinPath(folder, name));
    if (!chosen.ok()) return chosen.error();
    // The file the user chose, under the name they gave it; the dialog has confirmed
    // replacing it, and no other file is touched.
    record.LocalPath = chosen.value();
    overwrite = 1;
    // The next dialog opens where this one ended, also after a restart. Failing to keep it
    // costs only that, so the download goes on.
    const std::string chosenFolder = std::filesystem::path(chosen.value()).parent_path().string();
    if (!chosenFolder.empty() && chosenFolder != folder) {
      if (base::Error error = app_.RememberDownloadFolder(chosenFolder))
        platform::LogError(std::string(kLogRememberFolderFailed) + error.text());
    }
  }
  return Enqueue(std::move(record), share.value(), overwrite);
}

base::Result<common::DownLoadHistory> DownloadCommands::DownLoadTo(common::DownLoadHistory record,
                                                                   const std::string& address,
                                                                   const std::string& folder) {
  auto share = FindShare(record, address);
  if (!share.ok()) return share.error();
  if (folder.empty() || folder.front() != '/')
    return base::Error(base::ErrorKind::kInvalid, "not an absolute folder: " + folder);
  if (!platform::IsFolder(folder))
    return base::Error(base::ErrorKind::kInvalid, "not a folder: " + folder);
  // A probe file shows that this user may create files there; it is removed at once.
  if (auto probe = platform::PartFile::Create(folder); !probe.ok())
    return base::Error(base::ErrorKind::kInvalid,
                       "cannot write to " + folder + ": " + probe.error().text());
  // Never overwrite: a partial copy of the same version resumes, a complete one is kept, and
  // any other file of that name stays untouched (the download takes a numbered name).
  record.LocalPath = download::JoinPath(folder, download::DownloadName(share.value().Title));
  return Enqueue(std::move(record), share.value(), 0);
}

base::Result<common::DownLoadHistory> DownloadCommands::ResumeByItself(
    common::DownLoadHistory record) {
  if (app_.options().downloadEngine == nullptr) return base::Error(download::kNotStarted);
  // Never another host's file of the same title and size: the row waits for its own host.
  const std::string address = record.Share.Ip;
  common::Share share = app_.state().hostRegistry.Get(record.Share.ShareId, address).value();
  if (share.ShareId == 0)
    return base::Error(base::ErrorKind::kNotFound, "共享文件：" + record.Share.Title +
                                                       "已移除共享或共享文件已到期，无法下载。");
  return Enqueue(std::move(record), share, download::kResumeOnly);
}

base::Error DownloadCommands::DownLoadTaskStop(int64_t shareId) {
  if (download::DownloadEngine* engine = app_.options().downloadEngine) engine->StopTask(shareId);
  return {};
}

common::DownLoadHistoryList DownloadCommands::GetHistoryList(const std::string& title,
                                                             const std::vector<std::string>& exts,
                                                             uint8_t kind, int64_t pageSize,
                                                             int64_t pageIndex) {
  return app_.store().QueryDownloadHistoryList(title, exts, kind != 0 ? 1 : 0, pageSize, pageIndex);
}

base::Error DownloadCommands::DelHistory(const std::vector<std::string>& ids) {
  std::vector<int64_t> historyIds;
  for (const std::string& text : ids) {
    auto id = common::ParseInteger<int64_t>(text);
    if (!id) return base::Error(base::ErrorKind::kInvalid, "历史记录编号无效：" + text);
    historyIds.push_back(*id);
  }
  // Withdrawn before the rows go, so that no resume recreates one of them afterwards.
  if (download::AutoResume* autoResume = app_.options().autoResume) autoResume->Forget(historyIds);
  return app_.store().DeleteHistory(historyIds);
}

base::Error DownloadCommands::CheckLocalFile(int64_t historyId, const std::string& path) {
  if (!path.empty() && platform::StatPath(path).ok()) return {};
  app_.store().ResetHistory(historyId);
  return base::Error(base::ErrorKind::kNotFound, kFileGone);
}

base::Error DownloadCommands::OpenDir(int64_t historyId, const std::string& path) {
  if (base::Error error = CheckLocalFile(historyId, path)) return error;
  std::error_code ignored;
  const std::filesystem::path file = std::filesystem::absolute(path, ignored);
  return SayWhatFailed(platform::ShowInFolder(file.string()), kCannotOpenFolder,
                       file.parent_path().string());
}

base::Error DownloadCommands::OpenFile(int64_t historyId, const std::string& path) {
  if (base::Error error = CheckLocalFile(historyId, path)) return error;
  // Absolute, so the opener can never read the name as a URL or an option.
  std::error_code ignored;
  const std::string file = std::filesystem::absolute(path, ignored).string();
  return SayWhatFailed(platform::OpenWithDefaultApp(file), kCannotOpenFile, file);
}

void DownloadCommands::Register(CommandRegistry& bridge) {
  bridge.RegisterCommand("DownLoad", [this](const Json& args) -> base::Result<Json> {
    auto read = ReadArgs<Json, std::string, std::string>(args);
    if (!read.ok()) return read.error();
    const auto& [recordJson, address, mode] = read.value();
    auto record = common::FromJson<common::DownLoadHistory>(recordJson);
    if (!record.ok()) return record.error();
    auto result = DownLoad(std::move(record).value(), address, mode);
    if (!result.ok()) return result.error();
    return Json(result.value());
  });
  bridge.RegisterCommand("DownLoadTo", [this](const Json& args) -> base::Result<Json> {
    auto read = ReadArgs<Json, std::string, std::string>(args);
    if (!read.ok()) return read.error();
    const auto& [recordJson, address, folder] = read.value();
    auto record = common::FromJson<common::DownLoadHistory>(recordJson);
    if (!record.ok()) return record.error();
    auto result = DownLoadTo(std::move(record).value(), address, folder);
    if (!result.ok()) return result.error();
    return Json(result.value());
  });
  bridge.RegisterCommand("DownLoadBatch", [](const Json&) -> base::Result<Json> {
    return Json();  // batch downloads are started one by one by the page
  });
  bridge.RegisterCommand("DownLoadTaskStop", [this](const Json& args) -> base::Result<Json> {
    auto read = ReadArgs<int64_t>(args);
    if (!read.ok()) return read.error();
    return ErrorOnly(DownLoadTaskStop(std::get<0>(read.value())));
  });
  bridge.RegisterCommand("GetHistoryList", [this](const Json& args) -> base::Result<Json> {
    auto read = ReadArgs<std::string, std::vector<std::string>, int64_t, int64_t, int64_t>(args);
    if (!read.ok()) return read.error();
    const auto& [title, exts, kind, pageSize, pageIndex] = read.value();
    return Json(GetHistoryList(title, exts, kind != 0 ? 1 : 0, pageSize, pageIndex));
  });
  bridge.RegisterCommand("DelHistory", [this](const Json& args) -> base::Result<Json> {
    auto read = ReadArgs<std::vector<std::string>>(args);
    if (!read.ok()) return read.error();
    return ErrorOnly(DelHistory(std::get<0>(read.value())));
  });
  bridge.RegisterCommand("OpenDir", [this](const Json& args) -> base::Result<Json> {
    auto read = ReadArgs<int64_t, std::string>(args);
    if (!read.ok()) return read.error();
    const auto& [historyId, path] = read.value();
    return ErrorOnly(OpenDir(historyId, path));
  });
  bridge.RegisterCommand("OpenFile", [this](const Json& args) -> base::Result<Json> {
    auto read = ReadArgs<int64_t, std::string>(args);
    if (!read.ok()) return read.error();
    const auto& [historyId, path] = read.value();
    return ErrorOnly(OpenFile(historyId, path));
  });
}

}  // namespace app
