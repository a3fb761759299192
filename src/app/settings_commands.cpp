/*
 * Serves the page's settings and language commands over the bridge, reading and writing values
 * kept in the store, the process state and the log-in start entry. SetSettings runs every key of
 * the object it is given through the Checked helpers before changing anything, then applies each
 * accepted value and answers with GetSettings. SetLanguage likewise checks, stores and answers
 * with GetLanguage. Each refusal carries a kind, a text for the page and a code for a page in
 * another language.
 */
#include "app/settings_commands.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/command_args.h"
#include "platform/fs.h"
#include "platform/language.h"
#include "platform/login_start.h"
#include "sqlite/settings.h"

namespace app {
namespace {

using Json = nlohmann::ordered_json;

// Builds the error every refusal returns; `code` is copied into the error as a std::string.
base::Error Refused(base::ErrorKind kind, std::string text, std::string_view code) {
  return base::Error(kind, std::move(text), std::string(code));
}

// The folder as it will be kept: absolute, plain, without a trailing separator; "" stays ""
// (back to the system's folder).
base::Result<std::string> CheckedFolder(const Json& value) {
  if (!value.is_string())
    return Refused(base::ErrorKind::kInvalid, std::string(kBadDownloadFolder) + value.dump(),
                   kCodeBadDownloadFolder);
  const std::string text = value.get<std::string>();
  // An empty text is returned as it is, skipping the checks below.
  if (text.empty()) return text;
  if (text.front() != '/')
    return Refused(base::ErrorKind::kInvalid, std::string(kBadDownloadFolder) + text,
                   kCodeBadDownloadFolder);
  // Example: "/home/u/Downloads/../x/" normalises to "/home/u/x/" and then loses its trailing '/',
  // giving "/home/u/x". The size guard keeps "/" as it is.
  std::string folder = std::filesystem::path(text).lexically_normal().string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // Only the normalised folder is tested for existence, but the refusal quotes the text as the
  // page sent it.
  if (!platform::IsFolder(folder))
    return Refused(base::ErrorKind::kNotFound, std::string(kMissingDownloadFolder) + text,
                   kCodeBadDownloadFolder);
  return folder;
}

bool IsLanguage(const std::string& text) {
  return text == platform::kLanguageChinese || text == platform::kLanguageEnglish;
}

base::Result<uint16_t> CheckedRoutine(const Json& value) {
  // A JSON number with a fraction ("2.5") or a numeric text ("3") is refused too: the page
  // sends an integer.
  if (!value.is_number_integer() || value.get<int64_t>() < kMinDownloadRoutine ||
      value.get<int64_t>() > kMaxDownloadRoutine ||
      (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t{kMaxDownloadRoutine}))
    return Refused(base::ErrorKind::kInvalid, std::string(kBadDownloadRoutine),
                   kCodeBadDownloadRoutine);
  // Reached only for an integer in 1..8, so the cast loses nothing. The unsigned test above judges
  // a number too large for int64_t by its unsigned value.
  return static_cast<uint16_t>(value.get<int64_t>());
}

platform::LoginStart LoginStartOf(const App& app) {
  return platform::LoginStart(app.options().loginStartPlace);
}

// Puts the log-in start entry in place for this program, or removes it.
base::Error ApplyStartAtLogin(const App& app, bool on) {
  // Turning the entry off needs no program path. Turning it on uses the configured path when one
  // is set, otherwise the running program's path.
  if (!on) return LoginStartOf(app).Disable();
  const std::string program =
      app.options().programPath.empty() ? platform::ProgramPath() : app.options().programPath;
  if (program.empty())
    return Refused(base::ErrorKind::kOther, std::string(kNoProgramPath), kCodeNoProgramPath);
  return LoginStartOf(app).Enable(program);
}

// Adapter names as they will be kept: each a non-empty text without a comma (the command line
// separates names by commas), once.
base::Result<std::vector<std::string>> CheckedAdapters(const Json& value) {
  auto refused = [&value] {
    return Refused(base::ErrorKind::kInvalid, std::string(kBadAdapters) + value.dump(),
                   kCodeBadAdapters);
  };
  // Example: ["eth0", "eth0", "wlan0"] keeps eth0 and wlan0. A non-array, or a list containing
  // "eth0,wlan0" or "", is refused as a whole.
  if (!value.is_array()) return refused();
  std::vector<std::string> names;
  for (const Json& item : value) {
    if (!item.is_string() || item.get<std::string>().empty() ||
        item.get<std::string>().find(',') != std::string::npos)
      return refused();
    if (std::find(names.begin(), names.end(), item.get<std::string>()) == names.end())
      names.push_back(item.get<std::string>());
  }
  return names;
}

}  // namespace

std::string ChosenLanguage(sqlite::Store& store) {
  std::string chosen = sqlite::StoredSettings(store).Get(sqlite::setting::kLanguage, "");
  // A stored value other than the two languages reads as "", so the pages follow the system.
  return IsLanguage(chosen) ? chosen : std::string();
}

std::string PageLanguage(sqlite::Store& store, const std::string& systemLanguage) {
  std::string chosen = ChosenLanguage(store);
  return chosen.empty() ? systemLanguage : chosen;
}

Json SettingsCommands::GetSettings() const {
  Json settings;
  settings[kSettingDownloadFolder] = app_.DownloadFolder();
  settings[kSettingDownloadRoutine] = app_.state().LocalProfile().DownloadRoutine;
  settings[kSettingStartAtLogin] = LoginStartOf(app_).Enabled();
  settings[kSettingAdapters] =
      sqlite::StoredSettings(app_.store()).Get(sqlite::setting::kAdapters, {});
  return settings;
}

base::Result<Json> SettingsCommands::SetSettings(const Json& changes) {
  if (!changes.is_object())
    return Refused(base::ErrorKind::kInvalid, std::string(kUnknownSetting) + changes.dump(),
                   kCodeUnknownSetting);
  std::optional<std::string> folder;
  std::optional<uint16_t> routine;
  std::optional<bool> startAtLogin;
  std::optional<std::vector<std::string>> adapters;
  // Every key is checked before anything is stored; a refused value or an unknown key returns at
  // once.
  for (const auto& [key, value] : changes.items()) {
    if (key == kSettingDownloadFolder) {
      auto checked = CheckedFolder(value);
      if (!checked.ok()) return checked.error();
      folder = std::move(checked).value();
    } else if (key == kSettingDownloadRoutine) {
      auto checked = CheckedRoutine(value);
      if (!checked.ok()) return checked.error();
      routine = checked.value();
    } else if (key == kSettingStartAtLogin) {
      if (!value.is_boolean())
        return Refused(base::ErrorKind::kInvalid, std::string(kBadStartAtLogin) + value.dump(),
                       kCodeBadStartAtLogin);
      startAtLogin = value.get<bool>();
    } else if (key == kSettingAdapters) {
      auto checked = CheckedAdapters(value);
      if (!checked.ok()) return checked.error();
      adapters = std::move(checked).value();
    } else {
      return Refused(base::ErrorKind::kInvalid, std::string(kUnknownSetting) + key,
                     kCodeUnknownSetting);
    }
  }
  // Changes are applied only from here on, in the order folder, count, adapters, start at log-in.
  // The first step that fails returns its error, and the steps before it stay applied.
  if (folder) {
    if (base::Error error = app_.RememberDownloadFolder(*folder)) return error;
  }
  if (routine) {
    if (base::Error error = app_.store().SetDownloadRoutine(*routine)) return error;
    // The process state takes the new count only after the store has kept it.
    app_.state().SetDownloadRoutine(*routine);
  }
  if (adapters) {
    if (base::Error error =
            sqlite::StoredSettings(app_.store()).Set(sqlite::setting::kAdapters, *adapters))
      return error;
  }
  if (startAtLogin) {
    if (base::Error error = ApplyStartAtLogin(app_, *startAtLogin)) return error;
  }
  // The answer is read back afresh, so it shows the log-in start entry as it now is.
  return GetSettings();
}

Json SettingsCommands::GetLanguage() const {
  std::string system = app_.SystemLanguage();
  // A system language other than the two known ones falls back to English.
  if (!IsLanguage(system)) system = platform::kLanguageEnglish;
  const std::string chosen = ChosenLanguage(app_.store());
  Json language;
  language[kLanguageSystem] = system;
  language[kLanguageChosen] = chosen;
  language[kLanguageShown] = chosen.empty() ? system : chosen;
  return language;
}

base::Result<Json> SettingsCommands::SetLanguage(const Json& choice) {
  if (!choice.is_string() ||
      (!choice.get<std::string>().empty() && !IsLanguage(choice.get<std::string>())))
    return Refused(base::ErrorKind::kInvalid, std::string(kBadLanguage) + choice.dump(),
                   kCodeBadLanguage);
  // "" is stored as well, and ChosenLanguage then reads it as following the system.
  if (base::Error error = sqlite::StoredSettings(app_.store())
                              .Set(sqlite::setting::kLanguage, choice.get<std::string>()))
    return error;
  return GetLanguage();
}

void SettingsCommands::Register(CommandRegistry& bridge) {
  bridge.RegisterCommand("GetSettings",
                         [this](const Json&) -> base::Result<Json> { return GetSettings(); });
  bridge.RegisterCommand("SetSettings", [this](const Json& args) -> base::Result<Json> {
    // ReadArgs reads one JSON value from the page's arguments; its error is returned unchanged.
    auto read = ReadArgs<Json>(args);
    if (!read.ok()) return read.error();
    return SetSettings(std::get<0>(read.value()));
  });
  bridge.RegisterCommand("GetLanguage",
                         [this](const Json&) -> base::Result<Json> { return GetLanguage(); });
  bridge.RegisterCommand("SetLanguage", [this](const Json& args) -> base::Result<Json> {
    auto read = ReadArgs<Json>(args);
    if (!read.ok()) return read.error();
    return SetLanguage(std::get<0>(read.value()));
  });
}

}  // namespace app
