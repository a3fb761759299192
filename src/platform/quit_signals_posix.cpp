/*
 * Turns signals into something a thread can wait on through a pipe. The SIGINT and SIGTERM
 * handlers call RequestQuit, which writes one byte to quitPipe, and WaitForQuitSignal blocks
 * reading that byte. InstallQuitSignals must run first; until then both pipe ends are -1.
 */
#include "platform/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

int quitPipe[2] = {-1, -1};  // written by the signal handler, read by WaitForQuitSignal

}  // namespace

base::Error InstallQuitSignals() {
  if (pipe2(quitPipe, O_CLOEXEC) != 0) return base::Error(std::strerror(errno));
  struct sigaction quit {};
  quit.sa_handler = [](int) { RequestQuit(); };  // write(2) is async-signal-safe
  sigemptyset(&quit.sa_mask);
  sigaction(SIGINT, &quit, nullptr);
  sigaction(SIGTERM, &quit, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return {};
}

void RequestQuit() {
  const char byte = 1;
  [[maybe_unused]] auto n = write(quitPipe[1], &byte, 1);
}

void WaitForQuitSignal() {
  char byte = 0;
  // The read is retried only on EINTR; a byte or any other read error ends the wait.
  while (read(quitPipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

void SleepForever() {
  for (;;) pause();
}

}  // namespace platform
