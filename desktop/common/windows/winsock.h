// Windows Sockets, started once for the whole process.
#pragma once

namespace orlinq {

// Calls WSAStartup on first use, from whichever thread comes first, and
// never undoes it. Returns WSAStartup's result: 0 when sockets can be used.
int startWinsock();

}  // namespace orlinq
