// The native desktop window: a GTK window whose only content is a WebKitGTK view on the loopback
// bridge, plus the GTK file choosers that page commands open while it runs. Built only when
// WebKitGTK was found; otherwise these functions report "not available" and the program shows
// its page in the user's browser instead.
//
// Threads: NativeWindowAvailable and RunNativeWindow belong to the process's main thread (GTK
// is initialised on, and afterwards bound to, the thread that first calls either). The Dialogs
// from MakeNativeDialogs may be used from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/dialogs.h"

namespace shell {

struct WindowOptions {
  // The page to show, normally the bridge URL with its token. The window has no address bar,
  // so the token in it stays inside this process.
  std::string url;
  // Runs on the GTK thread when the user closes the window. It is expected to take the
  // services down and end the process; if it returns, the window closes and RunNativeWindow
  // returns. May be empty.
  std::function<void()> onClose;
};

// True when this build contains the native window and a display can be opened: $DISPLAY or
// $WAYLAND_DISPLAY is set (not empty) and GTK initialises on it.
bool NativeWindowAvailable();

// Opens the window titled "Velmo" (1024 x 768, background rgb(27,38,54)) on `options.url` and
// runs the GTK main loop until the window is closed. Links to anything but the page's own
// origin are not followed inside the window: the user's default browser opens them.
// Returns 0 after the window has closed, 1 when the window could not be started (built without
// it, or no display).
int RunNativeWindow(const WindowOptions& options);

// GTK file choosers for page commands: each call hands the dialog to the GTK main loop, blocks
// the calling thread until the user answers and returns the chosen paths. A cancel, or the
// window closing while a dialog is open, gives app::DialogCanceled(). Calls made while the window
// is not running fail at once. nullptr when this build has no native window.
std::unique_ptr<app::Dialogs> MakeNativeDialogs();

}  // namespace shell
