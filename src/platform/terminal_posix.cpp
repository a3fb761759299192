/*
 * POSIX answers for standard output: isatty says whether it is a terminal, TIOCGWINSZ gives its
 * columns.
 */
#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

bool OutputIsTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}

size_t TerminalColumns() {
  winsize size{};
  if (!OutputIsTerminal() || ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace platform
