// The Windows adapters of the service host (Windows only). Each method makes
// one Win32 call and turns its failure into an error value; the sequences
// that use them live in the portable files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "helper/host/entry.h"
#include "helper/host/registration.h"
#include "helper/host/scm_types.h"
#include "helper/host/service_adapter.h"
#include "common/win_error.h"

namespace orlinq {

std::unique_ptr<ServiceManager> makeWinServiceManager();
std::unique_ptr<ProcessTable> makeWinProcessTable();

// RegisterServiceCtrlHandlerExW and SetServiceStatus.
std::unique_ptr<ScmPort> makeWinScmPort();

// StartServiceCtrlDispatcherW with one service, "OrlinqHelper" unless a test
// service names another, whose service main function calls serviceMain with
// the start arguments.
Status dispatchService(std::function<void(const std::vector<std::string>&)> serviceMain,
                       const std::string& name = kServiceName);

// After bind: the socket file's owner and rights set to kSocketFileSddl
// through a handle opened on the file itself.
Status lockSocketFile(const std::string& path);

// GetModuleFileNameW for the running executable.
Result<std::string> executablePath();

// This process's arguments after the program name, from GetCommandLineW.
std::vector<std::string> commandArguments();

}  // namespace orlinq
