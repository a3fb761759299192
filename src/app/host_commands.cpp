#include "app/host_commands.h"

#include "app/app.h"
#include "platform/bridge.h"

namespace app {

void HostCommands::Register(platform::Bridge&) {}

}  // namespace app
