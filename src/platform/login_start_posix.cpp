#include "platform/login_start.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/fs.h"
#include "platform/system_error.h"
#include "platform/user_folders.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

constexpr const char* kEntryName = "net.velmo.Velmo.desktop";

std::string DefaultPlace() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/autostart";
  return HomeFolder() + "/.config/autostart";
}

}  // namespace

// The Exec value quotes the path: inside the quotes '"', '`', '$' and '\' take a backslash,
// and then, as every string value of the file, each backslash is doubled; a literal '%' is
// "%%" (field codes start with it).
std::string AutostartEntry(const std::string& program) {
  std::string quoted = "\"";
  for (const char c : program) {
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else if (c == '\n' || c == '\r') {
      quoted += ' ';  // a line break would end the key
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Velmo\n"
         "Comment=Share files with the computers and phones of this network\n"
         "Exec=" +
         quoted +
         "\n"
         "Icon=net.velmo.Velmo\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

LoginStart::LoginStart(std::string place) : place_(place.empty() ? DefaultPlace() : place) {}

bool LoginStart::Enabled() const {
  std::ifstream in(place_ + "/" + kEntryName);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

base::Error LoginStart::Enable(const std::string& program) const {
  std::error_code ec;
  fs::create_directories(place_, ec);
  if (ec) return ErrnoError("create", place_, ec.value());
  return WriteOwnerOnlyFile(place_ + "/" + kEntryName, AutostartEntry(program));
}

base::Error LoginStart::Disable() const {
  const std::string path = place_ + "/" + kEntryName;
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return ErrnoError("remove", path, ec.value());
  return {};
}

}  // namespace platform
