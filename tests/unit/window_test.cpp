#include "shell/window.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/dialogs.h"

namespace {

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

#ifdef VELMO_WINDOW_MODULE_FILE
std::string MappedFiles() {
  std::ifstream maps("/proc/self/maps");
  return {std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>()};
}

// First in this file, so that it runs before anything else here opens the module: the program
// carries no toolkit of its own, and opening the module brings them in.
TEST(NativeWindowModule, TheToolkitsAreMappedOnlyOnceTheModuleIsOpened) {
  for (const char* library : {"libwebkit2gtk", "libgtk-3", "velmo-window.so"})
    ASSERT_EQ(MappedFiles().find(library), std::string::npos)
        << library << " mapped before loading";

  auto window =
      shell::NativeWindow::Load({"/nonexistent/velmo-window.so", VELMO_WINDOW_MODULE_FILE});
  ASSERT_TRUE(window.ok()) << window.error().text();
  EXPECT_EQ(window.value()->path(), VELMO_WINDOW_MODULE_FILE);  // the missing one was passed over
  for (const char* library : {"libwebkit2gtk", "libgtk-3", "velmo-window.so"})
    EXPECT_NE(MappedFiles().find(library), std::string::npos) << library << " not mapped";
  const std::string versions = window.value()->Describe();
  EXPECT_EQ(versions.rfind("GTK 3.", 0), 0u) << versions;
  EXPECT_NE(versions.find(", WebKitGTK 2."), std::string::npos) << versions;
}

// A display variable alone is not enough: GTK has to be able to open it.
TEST(NativeWindowModule, UnavailableWhenTheDisplayCannotBeOpened) {
  auto window = shell::NativeWindow::Load({VELMO_WINDOW_MODULE_FILE});
  ASSERT_TRUE(window.ok()) << window.error().text();
  ScopedEnv backend("GDK_BACKEND", "x11");  // no fallback to a Wayland socket of the session
  ScopedEnv x("DISPLAY", ":65000");
  ScopedEnv w("WAYLAND_DISPLAY", nullptr);
  EXPECT_FALSE(window.value()->Available());
  EXPECT_EQ(window.value()->Run({"http://127.0.0.1:1/", {}, {}}), 1);
}

// Without the running window no dialog can be shown; the caller must not hang.
TEST(NativeWindowModule, DialogsFailAtOnceWhileTheWindowIsNotRunning) {
  auto window = shell::NativeWindow::Load({VELMO_WINDOW_MODULE_FILE});
  ASSERT_TRUE(window.ok()) << window.error().text();
  auto dialogs = window.value()->MakeDialogs();
  ASSERT_NE(dialogs, nullptr);
  auto open = dialogs->OpenFiles("/tmp");
  ASSERT_FALSE(open.ok());
  EXPECT_NE(open.error().kind(), base::ErrorKind::kCanceled);
  auto save = dialogs->SaveFile("/tmp/a.txt");
  ASSERT_FALSE(save.ok());
  EXPECT_NE(save.error().kind(), base::ErrorKind::kCanceled);
}
#endif

TEST(NativeWindowModule, LoadFailsWithTheReason) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("velmo-window-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string notALibrary = (dir / "velmo-window.so").string();
  std::ofstream(notALibrary) << "not a shared library\n";
  struct Case {
    const char* what;
    std::vector<std::string> candidates;
    base::ErrorKind kind;
  };
  const std::array<Case, 3> cases{{
      {"no candidates", {}, base::ErrorKind::kNotFound},
      {"none exists",
       {(dir / "a.so").string(), (dir / "b.so").string()},
       base::ErrorKind::kNotFound},
      // The first file that exists is the module: a broken one is reported, not skipped.
      {"not a library", {(dir / "a.so").string(), notALibrary}, base::ErrorKind::kOther},
  }};
  for (const auto& [what, candidates, kind] : cases) {
    auto window = shell::NativeWindow::Load(candidates);
    ASSERT_FALSE(window.ok()) << what;
    EXPECT_EQ(window.error().kind(), kind) << what << ": " << window.error().text();
    EXPECT_FALSE(window.error().text().empty()) << what;
  }
  std::filesystem::remove_all(dir);
}

TEST(NativeWindowModule, LookedForBesideTheProgramThenInThePackagesLibraryFolder) {
  EXPECT_EQ(shell::WindowModuleCandidates("/usr/bin"),
            (std::vector<std::string>{"/usr/bin/velmo-window.so",
                                      "/usr/bin/../" VELMO_MODULE_DIR "/velmo-window.so"}));
}

TEST(NativeWindow, DisplayPresentOnlyWithADisplayVariable) {
  struct Case {
    const char* display;
    const char* wayland;
    bool present;
  };
  constexpr std::array<Case, 5> cases{{
      {nullptr, nullptr, false},
      {"", "", false},
      {nullptr, "", false},
      {":0", nullptr, true},
      {"", "wayland-0", true},
  }};
  for (const auto& [display, wayland, present] : cases) {
    ScopedEnv x("DISPLAY", display);
    ScopedEnv w("WAYLAND_DISPLAY", wayland);
    EXPECT_EQ(shell::DisplayPresent(), present)
        << "DISPLAY=" << (display ? display : "(unset)")
        << " WAYLAND_DISPLAY=" << (wayland ? wayland : "(unset)");
  }
}

}  // namespace
