// Why a connection to a local socket failed, as a client explains it: no
// socket file, a file nothing listens on, a file the caller may not open.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "common/local_socket.h"
#include "common/testing/temp_dir.h"

namespace orlinq {
namespace {

ConnectFault faultOf(const std::string& path) {
  auto c = connectLocal(path);
  EXPECT_FALSE(c);
  if (c) return ConnectFault::Other;
  EXPECT_NE(c.error().text().find(path), std::string::npos) << c.error().text();
  return connectFault(c.error().code());
}

// A socket file left by a listener that is gone.
void leaveSocketFile(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(ConnectFault, NothingListeningIsToldApartFromNoPermission) {
  testutil::TempDir dir;
  EXPECT_EQ(faultOf(dir.file("missing.sock")), ConnectFault::NotListening);
  const std::string stale = dir.file("stale.sock");
  leaveSocketFile(stale);
  EXPECT_EQ(faultOf(stale), ConnectFault::NotListening);

  // A listening socket only its owner may open, tried by another user.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to try as another user";
  const std::string guarded = dir.file("guarded.sock");
  auto listener = LocalListener::listen(guarded);
  ASSERT_TRUE(listener) << listener.error().text();
  ASSERT_EQ(::chmod(guarded.c_str(), 0600), 0);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(65534) != 0) _exit(99);
    auto c = connectLocal(guarded);
    _exit(c ? 98 : static_cast<int>(connectFault(c.error().code())));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(ConnectFault::NoPermission));
}

}  // namespace
}  // namespace orlinq
