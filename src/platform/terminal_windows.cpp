#include "platform/terminal.h"

#include <windows.h>

namespace platform {

namespace {

// The console behind standard output; null when output goes to a file or a pipe.
HANDLE OutputConsole() {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (output == nullptr || output == INVALID_HANDLE_VALUE || !GetConsoleMode(output, &mode))
    return nullptr;
  return output;
}

}  // namespace

bool OutputIsTerminal() {
  return OutputConsole() != nullptr;
}

size_t TerminalColumns() {
  HANDLE console = OutputConsole();
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (console == nullptr || !GetConsoleScreenBufferInfo(console, &info)) return 0;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? static_cast<size_t>(columns) : 0;
}

}  // namespace platform
