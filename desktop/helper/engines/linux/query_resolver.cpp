// getaddrinfo, both families.
#include "helper/engines/query_resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <system_error>

#include "helper/engines/resolver_answer.h"

namespace orlinq {

Result<std::vector<IPAddr>> queryResolver(const std::string& host) {
  // getaddrinfo reads a C string; an embedded NUL would cut the name short.
  if (host.empty() || host.find('\0') != std::string::npos) {
    return Error(gai_strerror(EAI_NONAME));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) {
    if (rc == EAI_SYSTEM) return Error(std::system_category().message(errno));
    return Error(gai_strerror(rc));
  }
  std::vector<IPAddr> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    IPAddr a;
    if (fromSockaddr(ai->ai_addr, a)) out.push_back(a);
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace orlinq
