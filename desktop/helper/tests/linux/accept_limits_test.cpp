// The accept loop at the descriptor limit: a server process with a low
// RLIMIT_NOFILE gets more connections than it may hold. It must keep
// accepting once descriptors are free again, log the failure once, and
// answer "status".
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "helper/control_server.h"

namespace orlinq {
namespace {

using ::testing::HasSubstr;

int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The answer to one "status", or "" when none comes within the hang guard.
std::string status(int fd, int guardMs) {
  const char req[] = "{\"cmd\":\"status\"}\n";
  if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) < 0) return "";
  std::string got;
  while (got.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, guardMs) <= 0) return "";
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(AcceptLimits, KeepsAcceptingAfterTheDescriptorLimit) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's runtime opens descriptors of its own (for its reports
  // and thread stacks), so a limit this tight stops the server for another
  // reason; the plain build shows the behaviour.
  GTEST_SKIP() << "descriptor limit too tight for the sanitizer runtime";
#endif
  testutil::TempDir dir;
  const std::string path = dir.file("helper.sock");
  int ready[2], errs[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(errs, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(errs[1], 2);
    Service svc(Engines{});
    ControlServer server(svc, nullptr);
    auto l = LocalListener::listen(path);
    if (!l) ::_exit(2);
    // Room for a handful of connections beyond what is open now.
    int probe = ::dup(2);
    rlimit lim{static_cast<rlim_t>(probe + 4), static_cast<rlim_t>(probe + 4)};
    ::close(probe);
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(3);
    (void)::write(ready[1], "r", 1);
    server.accept(**l);
    ::_exit(0);
  }
  ::close(errs[1]);
  char r;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);

  // Far more clients than the server may hold; they wait in the backlog.
  std::vector<int> clients;
  for (int i = 0; i < 40; ++i) {
    int fd = connectTo(path);
    ASSERT_GE(fd, 0);
    const char req[] = "{\"cmd\":\"status\"}\n";
    (void)::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
    clients.push_back(fd);
  }
  // Let the server run into the limit and wait on it a few rounds.
  ::usleep(500 * 1000);
  for (int fd : clients) ::close(fd);

  // A hang guard, not a timing check: without the fix no answer ever comes.
  int fresh = connectTo(path);
  ASSERT_GE(fresh, 0);
  EXPECT_EQ(status(fresh, 30000), "{\"ok\":true,\"version\":\"2\",\"up\":false,\"rx\":0,\"tx\":0}\n");
  ::close(fresh);

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::string log;
  char buf[4096];
  for (ssize_t n; (n = ::read(errs[0], buf, sizeof buf)) > 0;) log.append(buf, static_cast<size_t>(n));
  EXPECT_THAT(log, HasSubstr("Too many open files"));
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("Too many open files", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << "logged once, not per attempt:\n" << log;
}

}  // namespace
}  // namespace orlinq
