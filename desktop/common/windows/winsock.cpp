#include <winsock2.h>

#include "common/windows/winsock.h"

namespace orlinq {

int startWinsock() {
  static const int result = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result;
}

}  // namespace orlinq
