// Starting the program when the user logs in, the way the desktop does it for every program: an
// entry in the user's autostart folder (Linux: a desktop entry under $XDG_CONFIG_HOME/autostart)
// or a value under the user's Run key (Windows). The entry itself is the only record: turning
// the start on or off elsewhere (the desktop's own settings) shows here too.
#pragma once

#include <string>

#include "base/result.h"

namespace platform {

class LoginStart {
 public:
  // `place` says where the entry lives, for tests: the autostart folder on Linux, the name of
  // the Run value on Windows. Empty: the user's own ($XDG_CONFIG_HOME/autostart or
  // ~/.config/autostart; the value "Velmo").
  explicit LoginStart(std::string place = {});

  // Whether the entry is there and not switched off (Hidden=true on Linux).
  bool Enabled() const;
  // Puts the entry in place, starting `program` (an absolute path) without arguments, or
  // replaces the one there.
  base::Error Enable(const std::string& program) const;
  // Removes the entry; none there is no error.
  base::Error Disable() const;

 private:
  std::string place_;
};

// The desktop entry that starts `program` at log-in, its path quoted for the Exec key.
std::string AutostartEntry(const std::string& program);

}  // namespace platform
