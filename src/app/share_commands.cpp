#include "app/share_commands.h"

#include "app/app.h"
#include "platform/bridge.h"

namespace app {

void ShareCommands::Register(platform::Bridge&) {}

}  // namespace app
