#include "tools/terminal.h"

#include <unistd.h>

namespace orlinq::ctl {

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace orlinq::ctl
