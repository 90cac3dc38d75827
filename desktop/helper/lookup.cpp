#include "helper/lookup.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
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

namespace {

std::string toUtf8(const wchar_t* w, int len) {
  if (len <= 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
  return s;
}

// The system's text for a Windows Sockets error code, without the line
// break that ends it.
std::string systemMessage(int code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0,
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = toUtf8(buf, static_cast<int>(n));
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "resolver error " + std::to_string(code);
  return text;
}

// Windows Sockets must be started in the process before the resolver is
// used. Started once, on first use, from whichever thread comes first; the
// count it takes is never given back, so it stays started until exit.
int startSockets() {
  static const int result = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result;
}

}  // namespace

Result<std::vector<IPAddr>> systemResolve(const std::string& host) {
  // GetAddrInfoW answers an empty name with this machine's own addresses;
  // an empty name is an unknown host here, as it is on Linux.
  if (host.empty() || host.find('\0') != std::string::npos) {
    return Error(systemMessage(WSAHOST_NOT_FOUND));
  }
  if (int rc = startSockets(); rc != 0) return Error(systemMessage(rc));

  int n = MultiByteToWideChar(CP_UTF8, 0, host.data(), static_cast<int>(host.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, host.data(), static_cast<int>(host.size()), wide.data(), n);
  }

  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  if (int rc = GetAddrInfoW(wide.c_str(), nullptr, &hints, &list); rc != 0) {
    return Error(systemMessage(rc));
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
