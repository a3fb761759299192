// The seam between the program and its desktop notifications. They go to the desktop's
// notification service (org.freedesktop.Notifications) over the session bus, through GIO, which
// lives in a module of its own, velmo-notify.so, opened only by a run that shows its page on a
// display: a headless peer never maps GLib. The module exports one function,
// velmo_notify_module(), returning the table below; the table speaks plain C so that nothing of
// either side's C++ objects crosses it.
//
// Threads: start is called once, before show; show may then be called from any thread and never
// waits on the bus. The module runs its own thread for the bus; the open-folder callback runs
// there.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Raised whenever the table below changes shape; the program refuses a module of another one.
#define VELMO_NOTIFY_ABI 1
#define VELMO_NOTIFY_ENTRY "velmo_notify_module"

// The action key of a notice's one button (its label is "打开文件夹").
#define VELMO_NOTIFY_OPEN_FOLDER "open-folder"

// Receives one line for the program's log.
typedef void (*VelmoNotifyLogSink)(const char* line);
// The user chose "open the folder" on a notice shown with `folder` (UTF-8, absolute).
typedef void (*VelmoOpenFolder)(void* context, const char* folder);

struct VelmoNotifyModule {
  int abi;  // VELMO_NOTIFY_ABI of the module's build
  // Where the module's own failures go (by default nowhere). Call before anything else.
  void (*setLog)(VelmoNotifyLogSink sink);
  // Starts the module's thread and connects to the session bus ($DBUS_SESSION_BUS_ADDRESS, else
  // $XDG_RUNTIME_DIR/bus; never a bus started for the purpose). `appName` names the sender on
  // every notice. Without a bus or a notification service the module logs that once and drops
  // every notice. `context` is handed back to `openFolder` and must outlive the process.
  void (*start)(const char* appName, VelmoOpenFolder openFolder, void* context);
  // Shows one notice. With a `folder` (not null, not empty) it carries the open-folder action.
  // Copies its arguments and returns at once.
  void (*show)(const char* summary, const char* body, const char* folder);
};

typedef const struct VelmoNotifyModule* (*VelmoNotifyEntry)(void);

#ifdef __cplusplus
}
#endif
