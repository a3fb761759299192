#include "app/download_commands.h"

#include "app/app.h"
#include "platform/bridge.h"

namespace app {

void DownloadCommands::Register(platform::Bridge&) {}

}  // namespace app
