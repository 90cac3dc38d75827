// FallbackBind: the preferred socket layer when it opens, the fallback when it
// does not, decided again at each open.
#include <gtest/gtest.h>

#include "awg/conn/bind_fallback.h"
#include "fakes.h"

namespace orlinq::awg {
namespace {

using testutil::Bytes;
using testutil::FakeNet;

// A fake bind whose open fails while `refuse` is set, as RIO's does where the
// system does not offer it.
class RefusingBind final : public Bind {
 public:
  RefusingBind(std::unique_ptr<Bind> inner, const bool& refuse) : inner_(std::move(inner)), refuse_(refuse) {}
  Status open(std::uint16_t port) override {
    if (refuse_) return Error("registered I/O not offered");
    return inner_->open(port);
  }
  std::uint16_t port() const override { return inner_->port(); }
  Result<std::size_t> receive(std::span<Datagram> b) override { return inner_->receive(b); }
  Status send(std::span<const Datagram> b) override { return inner_->send(b); }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<Bind> inner_;
  const bool& refuse_;
};

// Sends `text` from `peer` to `to`'s port and receives it through `to`.
Bytes deliver(Bind& peer, Bind& to, const std::string& text) {
  Bytes out(text.begin(), text.end());
  Datagram d{out.data(), out.size(), out.size(), Endpoint{*parseIp("127.0.0.1"), to.port()}};
  EXPECT_TRUE(peer.send({&d, 1}).ok());
  Bytes buf(64);
  Datagram in{buf.data(), 0, buf.size(), {}};
  auto n = to.receive({&in, 1});
  if (!n.ok() || *n != 1) return {};
  EXPECT_EQ(in.endpoint.port, peer.port());
  return Bytes(in.data, in.data + in.size);
}

TEST(FallbackBind, UsesTheFallbackOnlyWhileThePreferredCannotOpen) {
  FakeNet net;
  bool refuse = true;
  auto preferredOwned = std::make_unique<RefusingBind>(net.bind(), refuse);
  auto fallbackOwned = net.bind();
  Bind* preferred = preferredOwned.get();
  Bind* fallback = fallbackOwned.get();
  FallbackBind bind(std::move(preferredOwned), std::move(fallbackOwned));
  auto peer = net.bind();
  ASSERT_TRUE(peer->open(0).ok());

  ASSERT_TRUE(bind.open(0).ok());
  EXPECT_EQ(bind.fallbackReason(), "registered I/O not offered");
  EXPECT_EQ(bind.port(), fallback->port());
  EXPECT_EQ(preferred->port(), 0);
  EXPECT_EQ(deliver(*peer, bind, "one"), Bytes({'o', 'n', 'e'}));
  EXPECT_EQ(deliver(bind, *peer, "two"), Bytes({'t', 'w', 'o'}));
  EXPECT_FALSE(bind.open(0).ok()) << "open while open";

  bind.close();
  EXPECT_EQ(fallback->port(), 0);
  refuse = false;
  ASSERT_TRUE(bind.open(0).ok());
  EXPECT_EQ(bind.fallbackReason(), "");
  EXPECT_EQ(bind.port(), preferred->port());
  EXPECT_EQ(fallback->port(), 0);
  EXPECT_EQ(deliver(*peer, bind, "three"), Bytes({'t', 'h', 'r', 'e', 'e'}));
  bind.close();
  Bytes buf(8);
  Datagram d{buf.data(), 0, buf.size(), {}};
  EXPECT_FALSE(bind.receive({&d, 1}).ok());
}

}  // namespace
}  // namespace orlinq::awg
