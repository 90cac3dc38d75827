// The helper on Linux, where there is no service manager: the run loop in the
// foreground, with SIGINT and SIGTERM in the role of the stop control.
#pragma once

#include "helper/host/run_loop.h"

namespace orlinq {

// Runs the run loop until SIGINT or SIGTERM; returns the exit status (0
// after a stop, 1 when the data folder or the socket could not be prepared).
int runForeground(RunLoopHost host, Engines engines);

}  // namespace orlinq
