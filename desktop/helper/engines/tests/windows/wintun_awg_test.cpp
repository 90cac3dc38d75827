// The AmneziaWG device running on the Wintun TUN device over the stand-in
// wintun.dll, talking to a second device on a fake TUN device: packets the
// host puts into the receive ring arrive at the far side, and the far side's
// packets come out of the send ring.
#include <gtest/gtest.h>

#include "awg/crypto/primitives.h"
#include "awg/device.h"
#include "awg/tests/fakes.h"
#include "awg/uapi.h"
#include "tun/tests/windows/standin.h"
#include "tun/windows/wintun_device.h"

namespace orlinq::tun {
namespace {

using awg::testutil::Bytes;
using awg::testutil::FakeNet;
using awg::testutil::FakeTun;
using awg::testutil::ipv4Packet;

TEST(WintunWithDevice, PacketsCrossTheTunnelBothWays) {
  ASSERT_TRUE(wintunDll().load());
  testutil::Standin standin(L"wintun.dll");
  standin.reset();
  awg::cryptoInit();
  const awg::Key ka = awg::generatePrivateKey(), kb = awg::generatePrivateKey();

  auto tun = WintunDevice::create(wintunDll(), kAdapterName, 1420, net::Guid{});
  ASSERT_TRUE(tun) << tun.error().text();
  FakeNet net;
  awg::Device a(std::move(*tun), net.bind(), awg::Logger{});
  auto fake = std::make_unique<FakeTun>();
  FakeTun& remote = *fake;
  awg::Device b(std::move(fake), net.bind(), awg::Logger{});
  ASSERT_TRUE(a.set("private_key=" + awg::hexOf(ka) + "\nlisten_port=1001\npublic_key=" +
                    awg::hexOf(awg::publicKeyOf(kb)) + "\nendpoint=127.0.0.1:1002\nallowed_ip=10.0.0.2/32\n"));
  ASSERT_TRUE(b.set("private_key=" + awg::hexOf(kb) + "\nlisten_port=1002\npublic_key=" +
                    awg::hexOf(awg::publicKeyOf(ka)) + "\nallowed_ip=10.0.0.1/32\n"));
  ASSERT_TRUE(a.up());
  ASSERT_TRUE(b.up());

  const Bytes out = ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, Bytes(1200, 0x5A));
  ASSERT_TRUE(standin.injectBytes(out));
  auto got = remote.fromDevice.popFor(std::chrono::seconds(20));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, out);

  const Bytes back = ipv4Packet({10, 0, 0, 2}, {10, 0, 0, 1}, Bytes(64, 0x33));
  remote.toDevice.push(back);
  const std::vector<BYTE> sent = standin.takeBytes(20000);
  EXPECT_EQ(Bytes(sent.begin(), sent.end()), back);

  a.close();  // closing the device closes the TUN device: session and adapter go
  b.close();
  const StandinRecord r = standin.record();
  EXPECT_EQ(r.endSessionCalls, 1);
  EXPECT_EQ(r.closeAdapterCalls, 1);
  EXPECT_EQ(r.liveAdapters, 0);
}

}  // namespace
}  // namespace orlinq::tun
