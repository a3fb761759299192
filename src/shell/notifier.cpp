/*
 * Loads the notification module through OpenModule, checks its interface version, routes its log
 * lines to the error log and starts it with OpenFolder as the folder action. Show then passes each
 * notice's three texts on as C strings.
 */
#include "shell/notifier.h"

#include "platform/launch.h"
#include "platform/log.h"
#include "shell/window.h"
#include "window/notify_module.h"

namespace shell {
namespace {

void LogFromModule(const char* line) {
  platform::LogError(line);
}

void OpenFolder(void*, const char* folder) {
  // The callback returns nothing to the module, so a failure to open the folder is only logged.
  if (auto error = platform::OpenWithDefaultApp(folder)) platform::LogError(error.text());
}

}  // namespace

base::Result<std::unique_ptr<Notifier>> Notifier::Load(const std::vector<std::string>& candidates) {
  auto opened = OpenModule(candidates, VELMO_NOTIFY_ENTRY, "notification module");
  if (!opened.ok()) return opened.error();
  OpenedModule& found = opened.value();
  const VelmoNotifyModule* module = reinterpret_cast<VelmoNotifyEntry>(found.entry)();
  if (module == nullptr || module->abi != VELMO_NOTIFY_ABI)
    return base::Error(found.path + ": a notification module of another version");
  module->setLog(LogFromModule);
  module->start("Velmo", OpenFolder, nullptr);
  return std::make_unique<Notifier>(Loaded{}, std::move(found.library), module,
                                    std::move(found.path));
}

void Notifier::Show(const Notice& notice) const {
  module_->show(notice.summary.c_str(), notice.body.c_str(), notice.folder.c_str());
}

}  // namespace shell
