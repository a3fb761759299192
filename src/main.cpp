// Process entry of velmo.
#include <cstdio>
#include <string>
#include <vector>

#include "app/settings.h"

extern char** environ;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> environment;
  for (char** e = environ; e && *e; ++e) environment.emplace_back(*e);

  auto parsed = app::ParseSettings(args, environment);
  if (!parsed.ok()) {
    std::fprintf(stderr, "velmo: %s\n\n%s", parsed.error().text().c_str(),
                 app::SettingsHelp().c_str());
    return 2;
  }
  const app::Settings& settings = parsed.value();
  if (settings.showHelp) {
    std::fputs(app::SettingsHelp().c_str(), stdout);
    return 0;
  }
  if (settings.showVersion) {
    std::printf("velmo %s\n", VELMO_VERSION);
    return 0;
  }
  std::fputs("velmo: the desktop shell is not built yet\n", stderr);
  return 1;
}
