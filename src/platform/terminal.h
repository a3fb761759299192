// Standard output as the command line sees it: a terminal (a console on Windows) or not, and
// how wide it is.
#pragma once

#include <cstddef>

namespace platform {

bool OutputIsTerminal();
// The terminal's width in columns; 0 when standard output is no terminal or does not say.
size_t TerminalColumns();

}  // namespace platform
