#include "helper/engines/lookup.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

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

Resolver boundedResolver(Resolver inner, std::chrono::milliseconds limit) {
  // Queries given up on but still running, across every call.
  auto abandoned = std::make_shared<std::atomic<int>>(0);
  return [inner = std::move(inner), limit, abandoned](const std::string& host)
             -> Result<std::vector<IPAddr>> {
    constexpr int kMaxAbandoned = 4;
    if (abandoned->load() >= kMaxAbandoned) return Error("name resolution busy");
    struct Slot {
      std::mutex mu;
      std::condition_variable done;
      std::optional<Result<std::vector<IPAddr>>> answer;
      bool gaveUp = false;
    };
    auto slot = std::make_shared<Slot>();
    try {
      std::thread([inner, host, slot, abandoned] {
        auto answer = inner(host);
        std::lock_guard lock(slot->mu);
        if (slot->gaveUp) {
          --*abandoned;
          return;
        }
        slot->answer = std::move(answer);
        slot->done.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      return Error("name resolution: cannot start a task");
    }
    std::unique_lock lock(slot->mu);
    if (!slot->done.wait_for(lock, limit, [&] { return slot->answer.has_value(); })) {
      slot->gaveUp = true;
      ++*abandoned;
      return Error("name resolution timed out");
    }
    return std::move(*slot->answer);
  };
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

#else

namespace {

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

#endif

}  // namespace

Result<std::vector<IPAddr>> systemResolve(const std::string& host) {
  static const Resolver bounded = boundedResolver(queryResolver, kResolveLimit);
  return bounded(host);
}

}  // namespace orlinq
