#include "shell/window.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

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

TEST(NativeWindow, UnavailableWithoutADisplay) {
  struct Case {
    const char* display;
    const char* wayland;
  };
  constexpr std::array<Case, 3> cases{{
      {nullptr, nullptr},
      {"", ""},
      {nullptr, ""},
  }};
  for (const auto& [display, wayland] : cases) {
    ScopedEnv x("DISPLAY", display);
    ScopedEnv w("WAYLAND_DISPLAY", wayland);
    EXPECT_FALSE(shell::NativeWindowAvailable())
        << "DISPLAY=" << (display ? display : "(unset)")
        << " WAYLAND_DISPLAY=" << (wayland ? wayland : "(unset)");
  }
}

#ifdef VELMO_HAVE_WEBKIT
// A display variable alone is not enough: GTK has to be able to open it.
TEST(NativeWindow, UnavailableWhenTheDisplayCannotBeOpened) {
  ScopedEnv backend("GDK_BACKEND", "x11");  // no fallback to a Wayland socket of the session
  ScopedEnv x("DISPLAY", ":65000");
  ScopedEnv w("WAYLAND_DISPLAY", nullptr);
  EXPECT_FALSE(shell::NativeWindowAvailable());
  EXPECT_EQ(shell::RunNativeWindow({"http://127.0.0.1:1/", {}}), 1);
}

// Without the running window no dialog can be shown; the caller must not hang.
TEST(NativeWindow, DialogsFailAtOnceWhileTheWindowIsNotRunning) {
  auto dialogs = shell::MakeNativeDialogs();
  ASSERT_NE(dialogs, nullptr);
  auto open = dialogs->OpenFiles("/tmp");
  EXPECT_FALSE(open.ok());
  EXPECT_NE(open.error().text(), app::kDialogCanceled);
  EXPECT_NE(open.error().kind(), base::ErrorKind::kCanceled);
  auto save = dialogs->SaveFile("/tmp/a.txt");
  EXPECT_FALSE(save.ok());
  EXPECT_NE(save.error().text(), app::kDialogCanceled);
  EXPECT_NE(save.error().kind(), base::ErrorKind::kCanceled);
}
#else
TEST(NativeWindow, BuildWithoutWebKitHasNoNativeDialogs) {
  EXPECT_EQ(shell::MakeNativeDialogs(), nullptr);
  EXPECT_EQ(shell::RunNativeWindow({"http://127.0.0.1:1/", {}}), 1);
}
#endif

}  // namespace
