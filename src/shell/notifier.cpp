#include "shell/notifier.h"

#include "platform/launch.h"
#include "platform/log.h"
#include "window/notify_module.h"

namespace shell {
namespace {

void LogFromModule(const char* line) {
  platform::LogError(line);
}

void OpenFolder(void*, const char* folder) {
  if (auto error = platform::OpenWithDefaultApp(folder)) platform::LogError(error.text());
}

}  // namespace

base::Result<std::unique_ptr<Notifier>> Notifier::Load(const std::vector<std::string>& candidates) {
  base::Error notFound(base::ErrorKind::kNotFound, "no notification module");
  for (const std::string& path : candidates) {
    auto library = platform::SharedLibrary::Open(path);
    if (!library.ok()) {
      if (library.error().kind() == base::ErrorKind::kNotFound) {
        notFound = library.error();
        continue;
      }
      return library.error();
    }
    auto entry = reinterpret_cast<VelmoNotifyEntry>(library.value().Symbol(VELMO_NOTIFY_ENTRY));
    if (entry == nullptr) return base::Error(path + ": not a notification module");
    const VelmoNotifyModule* module = entry();
    if (module == nullptr || module->abi != VELMO_NOTIFY_ABI)
      return base::Error(path + ": a notification module of another version");
    module->setLog(LogFromModule);
    module->start("Velmo", OpenFolder, nullptr);
    return std::make_unique<Notifier>(Loaded{}, std::move(library).value(), module, path);
  }
  return notFound;
}

void Notifier::Show(const Notice& notice) const {
  module_->show(notice.summary.c_str(), notice.body.c_str(), notice.folder.c_str());
}

}  // namespace shell
