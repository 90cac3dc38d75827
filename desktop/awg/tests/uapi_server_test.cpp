// The configuration socket of awg-device over a real UNIX socket: operations
// split across any number of reads, several in one read, and the bound on one
// operation's size.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "../cmd/operation_buffer.h"
#include "../cmd/uapi_server.h"
#include "fakes.h"

namespace orlinq::awg {
namespace {

// Feeds `stream` in pieces of `piece` bytes; the operations it hands out, in order.
std::vector<std::string> split(const std::string& stream, std::size_t piece, std::size_t limit = 1 << 20) {
  OperationBuffer buf(limit);
  std::vector<std::string> out;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    buf.append(std::string_view(stream).substr(at, piece));
    while (auto op = buf.next()) out.emplace_back(*op);
    if (buf.overLimit()) return {"<over the limit>"};
  }
  if (buf.ended()) out.emplace_back("<end>");
  return out;
}

TEST(OperationBuffer, SplitsTheStreamWhateverTheReadSizes) {
  const std::string stream = "get=1\n\nset=1\nlisten_port=1\n\nget=1\n\n\n";
  const std::vector<std::string> expected = {"get=1\n", "set=1\nlisten_port=1\n", "get=1\n", "<end>"};
  for (std::size_t piece : {1, 2, 3, 7, 64}) EXPECT_EQ(split(stream, piece), expected) << piece;
}

TEST(OperationBuffer, BoundsTheOpenOperationOnly) {
  // Many small operations pass through a small bound; one long one does not.
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "get=1\n\n";
  EXPECT_EQ(split(many, 4096, 64).size(), 1000u);
  EXPECT_EQ(split("set=1\n" + std::string(100, 'x'), 16, 64), std::vector<std::string>{"<over the limit>"});
}

class UapiSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    path = (std::filesystem::temp_directory_path() /
            ("orlinq-uapi-" + std::to_string(::getpid()) + "/awg0.sock")).string();
    device = std::make_unique<Device>(std::make_unique<testutil::FakeTun>(), net.bind(), Logger{});
    auto s = UapiServer::start(path, *device);
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
  }
  void TearDown() override {
    server.reset();
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  }
  int connectClient() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    return fd;
  }
  // Sends what it can of `text` (the server may close early), then reads to the end.
  std::string exchange(const std::string& text) {
    const int fd = connectClient();
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += std::size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string got;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) got.append(chunk, std::size_t(n));
    ::close(fd);
    return got;
  }

  testutil::FakeNet net;
  std::unique_ptr<Device> device;
  std::string path;
  std::unique_ptr<UapiServer> server;
};

TEST_F(UapiSocket, AnswersEachOperation) {
  const std::string got = exchange("set=1\nlisten_port=51000\n\nget=1\n\nbogus=1\n\n");
  EXPECT_NE(device->get().find("listen_port=51000\n"), std::string::npos);
  EXPECT_EQ(got, "errno=0\n\n" + device->get() + "errno=0\n\nerrno=-22\n\n");
}

TEST_F(UapiSocket, RefusesAnOperationPastTheBound) {
  std::string text = "set=1\n";
  while (text.size() <= UapiServer::kMaxOperation) text += "allowed_ip=10.0.0.0/8\n";
  EXPECT_EQ(exchange(text), "errno=" + std::to_string(-EMSGSIZE) + "\n\n");
  // The server goes on serving.
  EXPECT_EQ(exchange("get=1\n\n"), device->get() + "errno=0\n\n");
}

}  // namespace
}  // namespace orlinq::awg
