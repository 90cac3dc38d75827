// Whether the program's standard output is a terminal (a person reading)
// rather than a pipe or a file (a script reading).
#pragma once

namespace orlinq::ctl {

bool stdoutIsTerminal();

}  // namespace orlinq::ctl
