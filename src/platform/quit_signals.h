// Ctrl-C and SIGTERM as something an ordinary thread can wait for. Libraries start threads of
// their own before main (the web engine does), so the signals cannot simply be blocked
// everywhere: the handler only writes a byte to a pipe, and a thread of the program's own
// waits for that byte.
#pragma once

#include "base/result.h"

namespace platform {

// Installs the SIGINT and SIGTERM handlers and ignores SIGPIPE (a peer that closes a socket
// must not end the process). Call once, before WaitForQuitSignal.
base::Error InstallQuitSignals();

// Asks to quit as a signal would (the page's quit command): WaitForQuitSignal returns. Safe
// from any thread, after InstallQuitSignals.
void RequestQuit();

// Blocks until SIGINT or SIGTERM has arrived (returns at once when one already has).
void WaitForQuitSignal();

// Parks the calling thread for good; the process ends from another thread.
[[noreturn]] void SleepForever();

}  // namespace platform
