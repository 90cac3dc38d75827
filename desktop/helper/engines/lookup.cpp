#include "helper/engines/lookup.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "common/windows/win_error.h"
#include "common/windows/text.h"
#include "common/windows/winsock.h"
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#endif

namespace orlinq {

Result<IPAddr> lookupIP(std::string_view host, const Resolver& resolve) {
  if (auto literal = parseIP(host, Zone::Allowed)) return *literal;

  std::string name(host);
  auto answers = resolve(name);
  if (!answers) return answers.error();
  for (const IPAddr& a : *answers) {
    if (a.is4()) return a;
    if (a.isV4Mapped()) return a.unmap();
  }
  return Error("no address for " + name);
}

namespace {

// Converts one answer; false for families other than IPv4 and IPv6.
bool fromSockaddr(const sockaddr* sa, IPAddr& out) {
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in.sin_addr, 4);
    out = IPAddr::v4(b);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    out = IPAddr::v6(b);
    return true;
  }
  return false;
}

}  // namespace

#ifdef _WIN32

Result<std::vector<IPAddr>> systemResolve(const std::string& host) {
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

#else

Result<std::vector<IPAddr>> systemResolve(const std::string& host) {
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

#endif

}  // namespace orlinq
