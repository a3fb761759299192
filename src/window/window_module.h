// The seam between the program and its native window. The window (GTK 3 + WebKitGTK) is built
// as a module of its own, velmo-window.so, that the program opens only when a window is to be
// shown: a headless peer, or one in browser mode, never maps the toolkits. The module exports
// one function, velmo_window_module(), returning the table below; the table speaks plain C so
// that nothing of either side's C++ objects crosses it.
//
// Threads: available() and run() belong to the process's main thread (GTK is initialised on,
// and afterwards bound to, the thread that first calls either). openFiles, saveFile and
// cancelAll may be called from any thread.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Raised whenever the table below changes shape; the program refuses a module of another one.
#define VELMO_WINDOW_ABI 2
#define VELMO_WINDOW_ENTRY "velmo_window_module"

// How a file chooser ended.
enum VelmoDialogOutcome {
  VELMO_DIALOG_CHOSEN = 0,     // the paths were handed to the sink
  VELMO_DIALOG_CANCELED = 1,   // the user closed it, or the window closed while it was open
  VELMO_DIALOG_NO_WINDOW = 2,  // the window is not running, so no chooser can be shown
};

// Receives one chosen path (UTF-8, absolute) per call, before the chooser's function returns.
typedef void (*VelmoPathSink)(void* context, const char* path);
// Receives what was dropped on the window: the drag's "text/uri-list" (RFC 2483: URIs one a
// line, CR LF between them), UTF-8, on the GTK thread. It must return quickly.
typedef void (*VelmoDropSink)(void* context, const char* uriList);
// Receives one line for the program's log.
typedef void (*VelmoLogSink)(const char* line);

struct VelmoWindowModule {
  int abi;  // VELMO_WINDOW_ABI of the module's build
  // The toolkit versions the module runs on, e.g. "GTK 3.24.38, WebKitGTK 2.44.2"; static text.
  const char* (*describe)(void);
  // Where the module's own failures go (by default nowhere). Call before anything else.
  void (*setLog)(VelmoLogSink sink);
  // 1 when $DISPLAY or $WAYLAND_DISPLAY is set (not empty) and GTK initialises on it, else 0.
  int (*available)(void);
  // Opens the window titled "Velmo" (1024 x 768, background rgb(27,38,54)) on `url` and runs
  // the GTK main loop until the window is closed. Links to anything but the page's own origin
  // are not followed inside the window: the user's default browser opens them. When the user
  // closes the window, onClose(closeContext) runs on the GTK thread first (it normally ends the
  // process). Returns 0 after the window has closed, 1 when it could not be started.
  int (*run)(const char* url, void (*onClose)(void* closeContext), void* closeContext);
  // GTK file choosers: each call hands the dialog to the GTK main loop, blocks the calling thread
  // until the user answers and returns a VelmoDialogOutcome. openFiles starts in `initialDir`
  // and may give several paths; saveFile proposes `proposedPath` and gives one.
  int (*openFiles)(const char* initialDir, VelmoPathSink sink, void* context);
  int (*saveFile)(const char* proposedPath, VelmoPathSink sink, void* context);
  // Every waiting chooser call returns VELMO_DIALOG_CANCELED now, and every later one too.
  void (*cancelAll)(void);
  // Files and folders dropped on the window from now on go to sink(context) instead of the
  // page (which never sees a drag of files then); a null sink gives them back to the page.
  // Call before run().
  void (*setDropSink)(VelmoDropSink sink, void* context);
};

typedef const struct VelmoWindowModule* (*VelmoWindowEntry)(void);

#ifdef __cplusplus
}
#endif
