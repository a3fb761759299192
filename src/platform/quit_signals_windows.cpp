#include <windows.h>

#include <string>

#include "platform/quit_signals.h"
#include "platform/win32.h"

namespace platform {
namespace {

// Set by the console handler, waited for by WaitForQuitSignal; never closed (the handler may
// run until the process ends).
HANDLE quitEvent = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::SetEvent(quitEvent);
      // For a closing console Windows ends the process when the handler returns: give the
      // close hook its time there (the system allows about 5 s).
      if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

// Ctrl-C, Ctrl-Break and a closing console, logoff or shutdown are the quit requests here;
// sockets never raise a signal on Windows, so there is nothing to ignore.
base::Error InstallQuitSignals() {
  quitEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (quitEvent == nullptr) return WindowsError("CreateEvent", "", ::GetLastError());
  if (!::SetConsoleCtrlHandler(OnConsoleEvent, TRUE))
    return WindowsError("SetConsoleCtrlHandler", "", ::GetLastError());
  return {};
}

void RequestQuit() {
  if (quitEvent != nullptr) ::SetEvent(quitEvent);
}

void WaitForQuitSignal() {
  if (quitEvent != nullptr) ::WaitForSingleObject(quitEvent, INFINITE);
}

void SleepForever() {
  for (;;) ::Sleep(INFINITE);
}

}  // namespace platform
