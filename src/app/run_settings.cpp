/*
 * Parses run-time settings from name=value environment entries and from command-line arguments
 * through one table of options. Each row names a flag, its environment variable, whether it takes
 * a value, and a function that checks the text and writes it into Settings. ParseSettings applies
 * the environment first and the arguments second, so an option on the command line overrides its
 * variable. SettingsHelp prints the same table. A failing apply function stops parsing with its
 * error, prefixed by the variable or flag that carried it.
 */
#include "app/run_settings.h"

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>
#include <utility>

#include "common/integer.h"

namespace app {
namespace {

constexpr std::string_view kHelpFlag = "--help";
constexpr std::string_view kHelpShortFlag = "-h";
constexpr std::string_view kInterfaceFlag = "--interface";

// One row of the option table; `apply` receives "1" for a switch given without an inline value.
struct Option {
  const char* flag;
  const char* env;
  const char* valueName;  // nullptr for a switch
  const char* help;
  std::function<base::Error(Settings&, const std::string&)> apply;
};

// Any text that ParseInteger<uint16_t> does not accept is refused, quoting the text. "0" is
// accepted and leaves the port to the system.
base::Error SetPort(Settings& s, const std::string& text) {
  const std::optional<uint16_t> port = common::ParseInteger<uint16_t>(text);
  if (!port) return base::Error("invalid port: " + text);
  s.uiPort = *port;
  return {};
}

// The length is counted in bytes of the std::string, so a text with multibyte characters reaches
// `length` with fewer characters.
base::Error SetFixedLength(std::string& field, const std::string& text, size_t length,
                           const char* what) {
  if (text.size() != length)
    return base::Error(std::string(what) + " must be exactly " + std::to_string(length) +
                       " characters");
  field = text;
  return {};
}

// "eth0,wlan0" names two adapters; empty parts are refused.
base::Error AddInterfaces(Settings& s, const std::string& text) {
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // Example: "eth0,eth0,wlan0" yields eth0 then wlan0, skipping the repeated name. "eth0," and
    // "eth0,,wlan0" end with the empty-name error after eth0 has already been added.
    const std::string name = text.substr(start, comma == std::string::npos ? comma : comma - start);
    if (name.empty()) return base::Error("an adapter name must not be empty");
    if (std::find(s.interfaces.begin(), s.interfaces.end(), name) == s.interfaces.end())
      s.interfaces.push_back(name);
    if (comma == std::string::npos) return {};
    start = comma + 1;
  }
}

// Any other text, including "0", "TRUE" or "", turns a switch off.
bool IsTrue(const std::string& v) {
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

// Built once, on the first call; the order of the rows is the order in which --help prints them.
const std::array<Option, 13>& Options() {
  static const std::array<Option, 13> options{{
      {"--data-dir", "VELMO_DATA_DIR", "DIR",
       "data directory (default: the program's directory when writable, else "
       "$XDG_DATA_HOME/velmo)",
       [](Settings& s, const std::string& v) {
         s.dataDir = v;
         return base::Error();
       }},
      {"--db-key", "VELMO_DB_KEY", "KEY", "database key (default: the built-in key)",
       [](Settings& s, const std::string& v) {
         if (v.empty()) return base::Error("the database key must not be empty");
         s.dbKey = v;
         return base::Error();
       }},
      {"--packet-key", "VELMO_PACKET_KEY", "KEY",
       "multicast packet key, 24 characters (default: the built-in key)",
       [](Settings& s, const std::string& v) {
         return SetFixedLength(s.packetKey, v, 24, "the packet key");
       }},
      {"--sign-key", "VELMO_SIGN_KEY", "KEY",
       "request signing key, 17 characters (default: the built-in key)",
       [](Settings& s, const std::string& v) {
         return SetFixedLength(s.signKey, v, 17, "the signing key");
       }},
      {"--time-server", "VELMO_TIME_SERVER", "HOST",
       "NTP server for the clock check (default: pool.ntp.org)",
       [](Settings& s, const std::string& v) {
         s.timeServer = v;
         return base::Error();
       }},
      {"--ui-port", "VELMO_UI_PORT", "PORT",
       "port of the loopback page bridge (default: 0, any free port)", SetPort},
      {"--browser", "VELMO_BROWSER", nullptr,
       "show the page in a browser instead of a window (default: only without a display)",
       [](Settings& s, const std::string& v) {
         s.browser = IsTrue(v);
         return base::Error();
       }},
      {"--headless", "VELMO_HEADLESS", nullptr,
       "no window and no page: run as a service for phones, peers and the command line",
       [](Settings& s, const std::string& v) {
         s.headless = IsTrue(v);
         return base::Error();
       }},
      {"--no-open", "VELMO_NO_OPEN", nullptr,
       "browser mode: print the page's address without opening a browser",
       [](Settings& s, const std::string& v) {
         s.noOpen = IsTrue(v);
         return base::Error();
       }},
      {kInterfaceFlag.data(), "VELMO_INTERFACE", "NAME",
       "announce only on this network adapter; repeat or separate by commas for several "
       "(default: the adapters chosen in the settings, else every LAN adapter)",
       AddInterfaces},
      {"--help", nullptr, nullptr, "print this help and exit",
       [](Settings& s, const std::string&) {
         s.showHelp = true;
         return base::Error();
       }},
      {"--version", nullptr, nullptr, "print the version and exit",
       [](Settings& s, const std::string&) {
         s.showVersion = true;
         return base::Error();
       }},
      {"--check-window", nullptr, nullptr,
       "load the native window's module, say which toolkits it runs on and exit",
       [](Settings& s, const std::string&) {
         s.checkWindow = true;
         return base::Error();
       }},
  }};
  return options;
}

}  // namespace

std::string SettingsHelp() {
  std::string out =
      "Usage: velmo [options]\n"
      "       velmo [--data-dir DIR] COMMAND [arguments] [options]\n\n"
      "Shares files between the computers and phones of one local network.\n\n"
      "Options (each also read from its environment variable; the option wins):\n";
  for (const auto& o : Options()) {
    std::string flag = std::string(o.flag) + (o.valueName ? std::string(" ") + o.valueName : "");
    if (flag == kHelpFlag) flag = std::string(kHelpShortFlag) + ", " + flag;
    // The flag and its value name are padded to 22 columns, with at least one space: "--data-dir
    // DIR" is 14 long and gets 8 spaces.
    out += "  " + flag + std::string(flag.size() < 22 ? 22 - flag.size() : 1, ' ') + o.help;
    // A valued option shows its variable as [NAME], a switch as [NAME=1].
    if (o.env) out += std::string(o.valueName ? " [" : " [") + o.env + (o.valueName ? "]" : "=1]");
    out += "\n";
  }
  return out;
}

base::Result<Settings> ParseSettings(const std::vector<std::string>& args,
                                     const std::vector<std::string>& environment) {
  Settings settings;
  for (const auto& entry : environment) {
    auto eq = entry.find('=');
    // Entries without '=' are skipped. The value is everything after the first '=', and each
    // option's variable name is compared with the entry's name exactly.
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq), value = entry.substr(eq + 1);
    for (const auto& o : Options()) {
      if (!o.env || name != o.env) continue;
      if (auto err = o.apply(settings, value)) return base::Error(name + ": " + err.text());
    }
  }
  // Options repeat to add adapters; the first one on the command line replaces the list the
  // environment gave.
  bool interfacesFromArgs = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i], inlineValue;
    bool hasInline = false;
    // Only arguments starting with "--" split at '=': "--ui-port=8080" gives flag "--ui-port" and
    // value "8080", while "-h=1" stays whole and is unknown.
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasInline = true;
    }
    if (arg == kHelpShortFlag) arg = kHelpFlag;
    const Option* match = nullptr;
    for (const auto& o : Options())
      if (arg == o.flag) match = &o;
    if (!match) return base::Error("unknown option: " + args[i]);
    std::string value = "1";
    if (match->valueName) {
      if (hasInline) {
        value = inlineValue;
      } else if (i + 1 < args.size()) {
        // The next argument is taken as the value whatever it looks like: "--data-dir --help" sets
        // the data directory to "--help".
        value = args[++i];
      } else {
        return base::Error(arg + " needs a value");
      }
    } else if (hasInline) {
      // A switch may carry an inline value: "--headless=no" passes "no" to IsTrue and turns it
      // off.
      value = inlineValue;
    }
    // std::exchange returns the previous flag, so only the first --interface clears the list.
    // VELMO_INTERFACE=eth0 followed by "--interface wlan0 --interface lo" ends as wlan0, lo.
    if (match->flag == kInterfaceFlag && !std::exchange(interfacesFromArgs, true))
      settings.interfaces.clear();
    // The error names the flag without its inline value.
    if (auto err = match->apply(settings, value)) return base::Error(arg + ": " + err.text());
  }
  return settings;
}

}  // namespace app
