// The native window for builds without WebKitGTK: it never exists, so the program always shows
// its page in the user's browser.
#include "shell/window.h"

namespace shell {

bool NativeWindowAvailable() {
  return false;
}

int RunNativeWindow(const WindowOptions&) {
  return 1;
}

std::unique_ptr<app::Dialogs> MakeNativeDialogs() {
  return nullptr;
}

}  // namespace shell
