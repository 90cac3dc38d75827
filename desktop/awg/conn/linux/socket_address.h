// Endpoint conversions over the POSIX socket headers.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "awg/conn/socket_address.h"
