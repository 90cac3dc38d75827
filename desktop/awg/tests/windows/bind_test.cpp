// The Windows socket layers over loopback: what makeWindowsBind() picks on
// this system, and RioBind itself where the system offers Registered I/O.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "awg/conn/windows/bind_factory.h"
#include "awg/conn/windows/bind_rio.h"
#include "awg/conn/windows/rio_api.h"

namespace orlinq::awg {
namespace {

using Bytes = std::vector<std::uint8_t>;

Endpoint endpoint(const char* ip, std::uint16_t port) {
  auto a = parseIp(ip);
  EXPECT_TRUE(a.ok()) << ip;
  return Endpoint{*a, port};
}

// Closes a bind if the test has not finished with it in time, so that a lost
// datagram fails the test (its receive returns an error) instead of leaving
// it blocked for good.
class Watchdog {
 public:
  Watchdog(Bind& bind, std::chrono::seconds limit)
      : thread_([this, &bind, limit] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            fired_ = true;
            bind.close();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// Sends a batch of datagrams of different sizes and contents from `from` to
// `to` at `ip`, and checks that `to` hands over each one, byte for byte, with
// `from`'s address and port as the source.
void roundTrip(Bind& from, Bind& to, const char* ip) {
  SCOPED_TRACE(ip);
  constexpr std::size_t kCount = 12;
  std::vector<Bytes> payloads;
  std::vector<Datagram> out;
  for (std::size_t i = 0; i < kCount; ++i) {
    Bytes p(1 + i * 97);
    for (std::size_t j = 0; j < p.size(); ++j) p[j] = std::uint8_t(i * 31 + j);
    p[0] = std::uint8_t(i);
    payloads.push_back(std::move(p));
  }
  for (auto& p : payloads) out.push_back(Datagram{p.data(), p.size(), p.size(), endpoint(ip, to.port())});
  ASSERT_TRUE(from.send(out).ok());

  const Endpoint source = endpoint(ip, from.port());
  std::map<std::uint8_t, Bytes> got;
  std::vector<Bytes> storage(5, Bytes(2048));
  Watchdog watchdog(to, std::chrono::seconds(20));
  while (got.size() < kCount) {
    // Fewer slots than datagrams, so it takes several receive calls.
    std::vector<Datagram> in;
    for (auto& s : storage) in.push_back(Datagram{s.data(), 0, s.size(), {}});
    auto n = to.receive(in);
    ASSERT_FALSE(watchdog.fired()) << "only " << got.size() << " of " << kCount
                                   << " datagrams arrived within 20 s";
    ASSERT_TRUE(n.ok()) << n.error().text();
    ASSERT_GE(*n, 1u);
    ASSERT_LE(*n, in.size());
    for (std::size_t i = 0; i < *n; ++i) {
      EXPECT_EQ(in[i].endpoint, source);
      ASSERT_GE(in[i].size, 1u);
      got[in[i].data[0]] = Bytes(in[i].data, in[i].data + in[i].size);
    }
  }
  for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ(got[std::uint8_t(i)], payloads[i]) << "datagram " << i;
}

// Both address families, then the sender reopened on a new port and the
// receiver reopened on its old one.
void roundTrips(Bind& a, Bind& b) {
  roundTrip(a, b, "127.0.0.1");
  roundTrip(a, b, "::1");
  roundTrip(b, a, "127.0.0.1");
  a.close();
  ASSERT_TRUE(a.open(0).ok());
  const std::uint16_t port = b.port();
  b.close();
  EXPECT_EQ(b.port(), 0);
  auto reopened = b.open(port);
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  roundTrip(a, b, "::1");
  roundTrip(b, a, "127.0.0.1");
}

// A receive blocked on an idle socket returns an error once close() is called.
void closeWakesReceive(Bind& b) {
  Result<std::size_t> result = std::size_t(0);
  std::promise<void> returned;
  std::thread reader([&] {
    Bytes buf(2048);
    Datagram d{buf.data(), 0, buf.size(), {}};
    result = b.receive({&d, 1});
    returned.set_value();
  });
  // Give the reader time to block; the check holds whether or not it did.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  b.close();
  if (returned.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // The reader cannot be joined while it is blocked: end the program with
    // the reason rather than hang until the runner's time limit.
    std::fprintf(stderr, "close() did not wake the blocked receive within 20 s\n");
    std::_Exit(1);
  }
  reader.join();
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(b.port(), 0);
  Bytes buf(16);
  Datagram d{buf.data(), 0, buf.size(), {}};
  EXPECT_FALSE(b.receive({&d, 1}).ok());
}

TEST(WindowsBind, FactoryBindRoundTripsBatchesOverLoopback) {
  auto a = makeWindowsBind(), b = makeWindowsBind();
  ASSERT_TRUE(a->open(0).ok());
  ASSERT_TRUE(b->open(0).ok());
  ASSERT_NE(a->port(), 0);
  ASSERT_NE(b->port(), 0);
  const std::string reason = a->fallbackReason();
  RecordProperty("socket_layer", reason.empty() ? "registered I/O" : "ordinary socket: " + reason);
  // Registered I/O is used exactly when the system offers it.
  EXPECT_EQ(reason.empty(), rio::offered()) << reason;
  roundTrips(*a, *b);
}

TEST(WindowsBind, FactoryBindCloseWakesBlockedReceive) {
  auto b = makeWindowsBind();
  ASSERT_TRUE(b->open(0).ok());
  closeWakesReceive(*b);
}

TEST(WindowsBind, RioBindRoundTripsBatchesOverLoopback) {
  if (!rio::offered()) GTEST_SKIP() << "this system offers no Registered I/O function table";
  RioBind a, b;
  auto opened = a.open(0);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  ASSERT_TRUE(b.open(0).ok());
  roundTrips(a, b);
}

TEST(WindowsBind, RioBindCloseWakesBlockedReceive) {
  if (!rio::offered()) GTEST_SKIP() << "this system offers no Registered I/O function table";
  RioBind b;
  ASSERT_TRUE(b.open(0).ok());
  closeWakesReceive(b);
}

}  // namespace
}  // namespace orlinq::awg
