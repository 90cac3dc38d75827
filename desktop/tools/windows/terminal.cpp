#include "tools/terminal.h"

#include <windows.h>

namespace orlinq::ctl {

// A console handle answers GetConsoleMode; a pipe or a file does not.
bool stdoutIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

}  // namespace orlinq::ctl
