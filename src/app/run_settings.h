// Run-time settings: built-in defaults, overridden by environment variables, overridden in
// turn by command-line options. There is no configuration file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace app {

struct Settings {
  std::string dataDir;  // empty: chosen at start-up (program directory or XDG data home)
  std::string dbKey = "Kq82#pLm!z7Rw0$tYb3&Nc5Hv";
  std::string packetKey = "VelmoLanPacketKey2026-24";  // exactly 24 characters
  std::string signKey = "VelmoSignKey-2026";           // exactly 17 characters
  std::string timeServer = "pool.ntp.org";
  uint16_t uiPort = 0;  // 0: ephemeral
  bool browser = false;
  // No window and no page opened: the peer, the phone page and the bridge run for the command
  // line and for phones; start-up completes without a page calling Init.
  bool headless = false;
  // Browser mode prints the page's address without opening it.
  bool noOpen = false;
  // Adapters to announce on for this run, by name (--interface, repeatable or a comma list);
  // empty: the stored choice, else every usable adapter.
  std::vector<std::string> interfaces;
  bool showHelp = false;
  bool showVersion = false;
  bool checkWindow = false;
};

// What `--help` prints: every option with its environment variable and default.
std::string SettingsHelp();

// Reads `environment` (name=value entries, as in environ) and then `args` (without the
// program name). Unknown options and malformed values are errors.
base::Result<Settings> ParseSettings(const std::vector<std::string>& args,
                                     const std::vector<std::string>& environment);

}  // namespace app
