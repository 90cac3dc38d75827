// The proxy engine's whole interface, five operations in the order they are
// called:
//   readConfig(text)     -> Config    the document into the records
//   build(config)        -> Plan      checked, in the form the engine runs
//   create(plan, host)   -> Instance  nothing on the host changes yet
//   instance->start()                components in order, first failure returns
//   instance->close()                every component stopped, every host change undone
// The host side (TUN device, routes, DNS, socket binding) is the Host port
// of host.h, with one adapter per operating system.
#pragma once

#include "proxy/config.h"
#include "proxy/host.h"
#include "proxy/instance.h"
#include "proxy/plan.h"
