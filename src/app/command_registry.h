// Where the application registers the commands the desktop page calls. The shell's bridge
// implements it; the application never needs to know how the page reaches a command.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace app {

class CommandRegistry {
 public:
  // A page command: `args` is the JSON array the page passed. Runs on a server worker thread,
  // possibly at the same time as other commands (and as itself). It does not throw: arguments
  // it cannot use are answered with an error of its own (a bug that throws gets a 500).
  using Command =
      std::function<base::Result<nlohmann::ordered_json>(const nlohmann::ordered_json& args)>;

  virtual ~CommandRegistry() = default;
  // Adds or replaces the command `name`. Any thread, any time.
  virtual void RegisterCommand(std::string name, Command command) = 0;
};

}  // namespace app
