#include "common/local_socket.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/testing/temp_dir.h"

namespace orlinq {
namespace {

// Wine has no AF_UNIX; real Windows does. Skip only where the system lacks it.
#define LISTEN_OR_SKIP(var, path)                                       \
  auto var = LocalListener::listen(path);                               \
  if (!var) {                                                           \
    if (kSkipWithoutUnixSockets) GTEST_SKIP() << var.error().text();    \
    FAIL() << var.error().text();                                       \
  }

#ifdef _WIN32
constexpr bool kSkipWithoutUnixSockets = true;
#else
constexpr bool kSkipWithoutUnixSockets = false;
#endif

TEST(LocalSocket, CarriesBytesBothWays) {
  testutil::TempDir dir;
  LISTEN_OR_SKIP(listener, dir.file("s.sock"));
  std::thread server([&] {
    auto c = (*listener)->accept();
    ASSERT_TRUE(c);
    char buf[16];
    auto n = c->read(buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_TRUE(c->writeAll(std::string("echo:") + std::string(buf, *n)));
  });
  auto client = connectLocal(dir.file("s.sock"));
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE(client->writeAll("hi"));
  std::string got;
  char buf[16];
  for (;;) {
    auto n = client->read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  server.join();
  EXPECT_EQ(got, "echo:hi");
}

TEST(LocalSocket, CloseEndsAWaitingAcceptAndRemovesTheFile) {
  testutil::TempDir dir;
  const std::string path = dir.file("s.sock");
  LISTEN_OR_SKIP(listener, path);
  ASSERT_TRUE(std::filesystem::exists(path));
  std::thread waiter([&] {
    auto c = (*listener)->accept();
    EXPECT_FALSE(c);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE((*listener)->close());
  waiter.join();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(connectLocal(path));
}

TEST(LocalSocket, ListenFailsOnAPathThatExists) {
  testutil::TempDir dir;
  const std::string path = dir.file("s.sock");
  LISTEN_OR_SKIP(first, path);
  auto second = LocalListener::listen(path);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("listen unix " + path), std::string::npos);
}

}  // namespace
}  // namespace orlinq
