// The page's settings commands: where downloads go and how many run at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/command_registry.h"
#include "base/result.h"

namespace sqlite {
class Store;
}

namespace app {

class App;

// The language the user chose for the pages in `store` ("zh" or "en"), or "" while they
// follow the system (a stored value that is neither counts as "").
std::string ChosenLanguage(sqlite::Store& store);
// The language the pages speak: the chosen one, else `systemLanguage`.
std::string PageLanguage(sqlite::Store& store, const std::string& systemLanguage);

// The range of the profile's download routine count the user may choose.
inline constexpr int64_t kMinDownloadRoutine = 1;
inline constexpr int64_t kMaxDownloadRoutine = 8;

// Keys of the settings object the page reads and writes.
inline constexpr std::string_view kSettingDownloadFolder = "downloadFolder";
inline constexpr std::string_view kSettingDownloadRoutine = "downloadRoutine";
inline constexpr std::string_view kSettingStartAtLogin = "startAtLogin";
// The network adapters to announce on, by name; [] for every LAN adapter.
inline constexpr std::string_view kSettingAdapters = "adapters";

// Keys of the language object: the system's language, the user's choice ("" while the pages
// follow the system) and the language the pages speak as a result.
inline constexpr std::string_view kLanguageSystem = "system";
inline constexpr std::string_view kLanguageChosen = "chosen";
inline constexpr std::string_view kLanguageShown = "language";

// Error texts the page shows, and their codes for a page in another language.
inline constexpr std::string_view kBadDownloadRoutine = "同时下载数须为 1 到 8 之间的整数。";
inline constexpr std::string_view kBadDownloadFolder = "下载文件夹须为绝对路径：";
inline constexpr std::string_view kMissingDownloadFolder = "下载文件夹不存在：";
inline constexpr std::string_view kUnknownSetting = "未知的设置项：";
inline constexpr std::string_view kBadLanguage = "语言须为 \"zh\"、\"en\" 或 \"\"（跟随系统）：";
inline constexpr std::string_view kBadAdapters = "网卡须为名称列表：";
inline constexpr std::string_view kCodeBadAdapters = "bad_adapters";
inline constexpr std::string_view kCodeBadDownloadRoutine = "bad_download_routine";
inline constexpr std::string_view kCodeBadDownloadFolder = "bad_download_folder";
inline constexpr std::string_view kCodeUnknownSetting = "unknown_setting";
inline constexpr std::string_view kBadStartAtLogin = "登录时启动须为 true 或 false：";
inline constexpr std::string_view kNoProgramPath = "找不到程序文件的路径。";
inline constexpr std::string_view kCodeBadLanguage = "bad_language";
inline constexpr std::string_view kCodeBadStartAtLogin = "bad_start_at_login";
inline constexpr std::string_view kCodeNoProgramPath = "no_program_path";

// Every command may run on several bridge threads at once. The App must outlive this object.
class SettingsCommands {
 public:
  explicit SettingsCommands(App& app) : app_(app) {}

  // Makes each command callable as window.go.main.App.<Name>.
  void Register(CommandRegistry& bridge);

  // {"downloadFolder": the folder a save dialog opens in (the one the user chose last, else the
  // system's downloads folder), "downloadRoutine": downloads that run at once, "startAtLogin":
  // whether the user's session starts the program (its autostart entry, read each time),
  // "adapters": the adapters chosen to announce on}.
  nlohmann::ordered_json GetSettings() const;
  // Changes the settings `changes` names (an object with any of the keys above) and returns the
  // settings as they are then. Every value is checked before any is stored, so a refused
  // change stores nothing: a count outside 1..8 or not an integer, a folder that is not
  // absolute or not text, a start at log-in that is not true or false, and an unknown key are
  // kInvalid; a folder that does not exist kNotFound; adapters that are not a list of names
  // kInvalid. An empty folder goes back to the system's downloads folder. A new count holds from
  // the next download cycle on, new adapters from the multicast node's next check (unless
  // --interface chose them for this run).
  base::Result<nlohmann::ordered_json> SetSettings(const nlohmann::ordered_json& changes);

  // {"system": "zh" | "en", "chosen": "zh" | "en" | "", "language": the one the pages speak}.
  // A stored choice that is none of those (a file changed by hand) counts as "".
  nlohmann::ordered_json GetLanguage() const;
  // Keeps `choice` ("zh", "en", or "" to follow the system) across restarts and returns the
  // language object as it is then. Anything else is kInvalid and stores nothing.
  base::Result<nlohmann::ordered_json> SetLanguage(const nlohmann::ordered_json& choice);

 private:
  App& app_;
};

}  // namespace app
