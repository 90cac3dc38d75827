// Endpoint conversions over the Winsock headers.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include "awg/conn/socket_address.h"
