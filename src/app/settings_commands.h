// The page's settings commands: where downloads go and how many run at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/command_registry.h"
#include "base/result.h"

namespace app {

class App;

// The range of the profile's download routine count the user may choose.
inline constexpr int64_t kMinDownloadRoutine = 1;
inline constexpr int64_t kMaxDownloadRoutine = 8;

// Keys of the settings object the page reads and writes.
inline constexpr std::string_view kSettingDownloadFolder = "downloadFolder";
inline constexpr std::string_view kSettingDownloadRoutine = "downloadRoutine";

// Error texts the page shows, and their codes for a page in another language.
inline constexpr std::string_view kBadDownloadRoutine = "同时下载数须为 1 到 8 之间的整数。";
inline constexpr std::string_view kBadDownloadFolder = "下载文件夹须为绝对路径：";
inline constexpr std::string_view kMissingDownloadFolder = "下载文件夹不存在：";
inline constexpr std::string_view kUnknownSetting = "未知的设置项：";
inline constexpr std::string_view kCodeBadDownloadRoutine = "bad_download_routine";
inline constexpr std::string_view kCodeBadDownloadFolder = "bad_download_folder";
inline constexpr std::string_view kCodeUnknownSetting = "unknown_setting";

// Every command may run on several bridge threads at once. The App must outlive this object.
class SettingsCommands {
 public:
  explicit SettingsCommands(App& app) : app_(app) {}

  // Makes each command callable as window.go.main.App.<Name>.
  void Register(CommandRegistry& bridge);

  // {"downloadFolder": the folder a save dialog opens in (the one the user chose last, else the
  // system's downloads folder), "downloadRoutine": downloads that run at once}.
  nlohmann::ordered_json GetSettings() const;
  // Changes the settings `changes` names (an object with any of the keys above) and returns the
  // settings as they are then. Every value is checked before any is stored, so a refused
  // change stores nothing: a count outside 1..8 or not an integer, a folder that is not
  // absolute or not text, and an unknown key are kInvalid; a folder that does not exist
  // kNotFound. An empty folder goes back to the system's downloads folder. A new count holds
  // from the next download cycle on.
  base::Result<nlohmann::ordered_json> SetSettings(const nlohmann::ordered_json& changes);

 private:
  App& app_;
};

}  // namespace app
