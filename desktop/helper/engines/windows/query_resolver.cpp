// GetAddrInfoW, both families.
#include "helper/engines/query_resolver.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "common/windows/text.h"
#include "common/windows/win_error.h"
#include "common/windows/winsock.h"
#include "helper/engines/resolver_answer.h"

namespace orlinq {

Result<std::vector<IPAddr>> queryResolver(const std::string& host) {
  // GetAddrInfoW answers an empty name with this machine's own addresses;
  // an empty name is an unknown host here, as it is on Linux.
  if (host.empty() || host.find('\0') != std::string::npos) {
    return winError(WSAHOST_NOT_FOUND);
  }
  if (int rc = startWinsock(); rc != 0) return winError(static_cast<uint32_t>(rc));

  const std::wstring wide = widen(host);

  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  if (int rc = GetAddrInfoW(wide.c_str(), nullptr, &hints, &list); rc != 0) {
    return winError(static_cast<uint32_t>(rc));
  }
  std::vector<IPAddr> out;
  for (const ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
    IPAddr a;
    if (fromSockaddr(ai->ai_addr, a)) out.push_back(a);
  }
  FreeAddrInfoW(list);
  return out;
}

}  // namespace orlinq
