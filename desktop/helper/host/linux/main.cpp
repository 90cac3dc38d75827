// helper on Linux: no argument runs the service in the foreground until
// SIGINT or SIGTERM; registration exists only on Windows.
#include <string>
#include <vector>

#include "helper/engines/engines.h"
#include "helper/host/entry.h"
#include "helper/host/linux/foreground.h"

int main(int argc, char** argv) {
  using namespace orlinq;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return runForeground(systemRunLoopHost(), defaultEngines());
  Commands commands{
      [] { return Status(); },
      [] { return Status(Error("install: only on Windows")); },
      [] { return Status(Error("uninstall: only on Windows")); },
  };
  return finish(runCommandLine(args, commands));
}
