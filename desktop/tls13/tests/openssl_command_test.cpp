// The client against OpenSSL 3.5's own command line from the Debian 13
// tree (scripts/debian13-tree.sh): `openssl s_server` on loopback, TLS 1.3
// only, limited to one group at a time. The "chrome" hello offers shares
// for X25519MLKEM768 and X25519, so P-256 and P-384 take a
// HelloRetryRequest. Both sides must name the group the server was limited
// to: the client by what it reports, the server by what it prints.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "testutil/debian13_tree.h"
#include "testutil/process.h"
#include "tls13/client.h"
#include "tls13/tests/socket_io.h"
#include "tls13/tests/test_server.h"

namespace orlinq::tls13 {
namespace {

using testing::KeyKind;
using testing::Pki;
using ::orlinq::testutil::Debian13Tree;
using ::orlinq::testutil::Process;

constexpr char kHost[] = "server.test";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class OpenSslCommandServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tree_.present()) GTEST_SKIP() << tree_.missing();
    dir_ = std::filesystem::temp_directory_path() / ("orlinq-s_server-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Writes the leaf's certificate and key as PEM files for s_server.
  void writePem(const Pki& pki) {
    FILE* cert = std::fopen((dir_ / "leaf.pem").c_str(), "w");
    FILE* key = std::fopen((dir_ / "leaf.key").c_str(), "w");
    ASSERT_TRUE(cert && key);
    EXPECT_EQ(PEM_write_X509(cert, pki.leaf.get()), 1);
    EXPECT_EQ(PEM_write_PrivateKey(key, pki.leafKey.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    std::fclose(cert);
    std::fclose(key);
  }

  // Starts s_server for one connection on a loopback port it picks, in
  // "-rev" mode (each line it receives comes back reversed), printing to
  // `log`; returns the port it prints, or 0 if it never did.
  int startServer(const std::string& groups, const std::string& log, Process& server) {
    server = Process(tree_.command("/usr/bin/openssl",
                                   {"s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-tls1_3",
                                    "-groups", groups, "-cert", (dir_ / "leaf.pem").string(), "-key",
                                    (dir_ / "leaf.key").string(), "-rev"}),
                     log);
    static const std::regex accept(R"(ACCEPT 127\.0\.0\.1:(\d+))");
    for (int i = 0; i < 300 && server.running(); ++i) {
      std::smatch m;
      const std::string text = readFile(log);
      if (std::regex_search(text, m, accept)) return std::stoi(m[1]);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "s_server did not start: " << readFile(log);
    return 0;
  }

  static inline const Debian13Tree tree_;
  std::filesystem::path dir_;
};

int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Feeds the client records from the socket and sends what it answers,
// until `done` holds; false when the connection or the client failed.
template <typename Done>
bool pumpUntil(Client& client, int fd, Done done) {
  while (!done()) {
    if (!testing::sendAll(fd, client.takeOutput())) return false;
    const Bytes record = testing::readRecord(fd);
    if (record.empty()) return false;
    if (Status s = client.feed(record); !s.ok()) {
      ADD_FAILURE() << s.error().text();
      return false;
    }
  }
  client.outputSent();
  return testing::sendAll(fd, client.takeOutput());
}

TEST_F(OpenSslCommandServer, ClientCompletesEachGroupTheServerIsLimitedTo) {
  struct Case {
    const char* groups;  // as s_server takes them
    const char* printed;  // the key exchange as s_server prints it
    uint16_t group;
    bool retry;
    KeyKind key;
  } cases[] = {
      {"X25519MLKEM768", "Peer Temp Key: X25519MLKEM768\n", 0x11ec, false, KeyKind::EcdsaP256},
      // A certificate signed with ML-DSA, as a post-quantum site may present.
      {"X25519MLKEM768", "Peer Temp Key: X25519MLKEM768\n", 0x11ec, false, KeyKind::MlDsa65},
      {"X25519", "Peer Temp Key: X25519, 253 bits\n", 0x001d, false, KeyKind::Rsa},
      {"P-256", "Peer Temp Key: ECDH, prime256v1, 256 bits\n", 0x0017, true, KeyKind::EcdsaP256},
      {"P-384", "Peer Temp Key: ECDH, secp384r1, 384 bits\n", 0x0018, true, KeyKind::EcdsaP384},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groups);
    Pki pki = Pki::make(c.key, kHost);
    writePem(pki);
    const std::string log = (dir_ / ("s_server-" + std::to_string(n++) + ".log")).string();
    Process server;
    const int port = startServer(c.groups, log, server);
    ASSERT_NE(port, 0);
    const int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);

    ClientOptions o;
    o.serverName = kHost;
    o.checkCertificate = storeCheck(pki.store.get(), kHost);
    auto client = Client::start(std::move(o));
    ASSERT_TRUE(client.ok());
    Client& cl = **client;
    ASSERT_TRUE(pumpUntil(cl, fd, [&] { return cl.connected(); })) << readFile(log);
    EXPECT_EQ(cl.group(), c.group);
    EXPECT_EQ(cl.helloRetried(), c.retry);

    // Lines both ways, the second in more than one TCP segment.
    const std::string lines[] = {"hello from the client", std::string(12000, 'a') + "z"};
    for (const std::string& line : lines) {
      ASSERT_TRUE(cl.write(view(line + "\n")).ok());
      std::string got;
      ASSERT_TRUE(pumpUntil(cl, fd, [&] {
        const Bytes b = cl.takeApplicationData();
        got.append(b.begin(), b.end());
        return got.find('\n') != std::string::npos;
      }));
      EXPECT_TRUE(got == std::string(line.rbegin(), line.rend()) + "\n") << got.size() << " bytes back";
    }
    ASSERT_TRUE(cl.close().ok());
    testing::sendAll(fd, cl.takeOutput());
    close(fd);
    server.stop();

    const std::string printed = readFile(log);
    EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
  }
}

}  // namespace
}  // namespace orlinq::tls13
