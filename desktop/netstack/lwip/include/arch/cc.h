/* lwIP's port definitions for the engine: a standard C library on Linux and
 * on Windows (mingw-w64). A failed lwIP assertion is a fault in the engine,
 * so it stops the process with the reason rather than corrupting state. */
#ifndef ORLINQ_LWIP_ARCH_CC_H
#define ORLINQ_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>

#define LWIP_PLATFORM_DIAG(x) do { printf x; } while (0)
#define LWIP_PLATFORM_ASSERT(x) \
  do { fprintf(stderr, "lwip assertion \"%s\" failed at %s:%d\n", x, __FILE__, __LINE__); abort(); } while (0)
#define LWIP_RAND() ((u32_t)rand())

#endif
