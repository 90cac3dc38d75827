// The Wintun TUN device over the stand-in wintun.dll: what it asks of the
// library, packets both ways through the rings, closing once, and every way
// a bring-up fails leaving nothing behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <io.h>
#include <sstream>
#include <thread>

#include "common/testing/temp_dir.h"
#include "common/windows/win_error.h"
#include "standin.h"
#include "tun/windows/wintun_device.h"

namespace orlinq::tun {
namespace {

using testutil::Standin;
using Bytes = std::vector<BYTE>;

constexpr net::Guid kTestGuid{0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};

Bytes packetOf(std::size_t size, BYTE fill) {
  Bytes p(size, fill);
  p[0] = 0x45;
  return p;
}

class WintunDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wintunDll().load());
    standin_ = std::make_unique<Standin>(L"wintun.dll");
    standin_->reset();
  }
  Standin& standin() { return *standin_; }

  std::unique_ptr<WintunDevice> open(int mtu = 1420) {
    auto dev = WintunDevice::create(wintunDll(), kAdapterName, mtu, kTestGuid);
    EXPECT_TRUE(dev) << dev.error().text();
    return dev ? std::move(*dev) : nullptr;
  }

 private:
  std::unique_ptr<Standin> standin_;
};

TEST_F(WintunDeviceTest, CreatesTheAdapterAndSessionTheHelperNeeds) {
  standin().setNextLuid(0x00AB00000001ull);
  auto dev = open(1280);
  ASSERT_TRUE(dev);
  const StandinRecord r = standin().record();
  EXPECT_EQ(r.createCalls, 1);
  EXPECT_EQ(r.openCalls, 0);
  EXPECT_STREQ(r.lastName, L"Orlinq");
  EXPECT_STREQ(r.lastTunnelType, L"WireGuard");
  // The adapter's GUID is the one asked for.
  EXPECT_FALSE(r.lastGuidNull);
  EXPECT_EQ(r.lastGuid.Data1, kTestGuid.data1);
  EXPECT_EQ(r.lastGuid.Data2, kTestGuid.data2);
  EXPECT_EQ(r.lastGuid.Data3, kTestGuid.data3);
  EXPECT_EQ(std::memcmp(r.lastGuid.Data4, kTestGuid.data4.data(), 8), 0);
  EXPECT_EQ(r.lastCapacity, 0x800000u);
  EXPECT_EQ(r.liveSessions, 1);
  EXPECT_TRUE(r.loggerSet);
  EXPECT_EQ(dev->luid().value, 0x00AB00000001ull);
  EXPECT_EQ(dev->mtu(), 1280);
  ASSERT_TRUE(dev->name());
  EXPECT_EQ(*dev->name(), "Orlinq");
}

TEST_F(WintunDeviceTest, PacketsMoveBothWaysThroughTheRings) {
  auto dev = open();
  ASSERT_TRUE(dev);
  // Host to device: several waiting packets come in one read, in order.
  const std::vector<Bytes> in = {packetOf(60, 1), packetOf(1420, 2), packetOf(20, 3)};
  for (const auto& p : in) ASSERT_TRUE(standin().injectBytes(p));
  std::vector<std::vector<std::uint8_t>> bufs(4, std::vector<std::uint8_t>(2048));
  tun::Packet packets[4];
  for (int i = 0; i < 4; ++i) packets[i] = {bufs[i].data(), 0, bufs[i].size()};
  auto n = dev->read(packets);
  ASSERT_TRUE(n) << n.error().text();
  ASSERT_EQ(*n, 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(Bytes(packets[i].data, packets[i].data + packets[i].size), in[i]);

  // Device to host.
  Bytes a = packetOf(100, 7), b = packetOf(1500, 8);
  const tun::Packet out[2] = {{a.data(), a.size(), a.size()}, {b.data(), b.size(), b.size()}};
  ASSERT_TRUE(dev->write(out));
  EXPECT_EQ(standin().takeBytes(0), a);
  EXPECT_EQ(standin().takeBytes(0), b);
}

TEST_F(WintunDeviceTest, ReadWaitsForTheRingAndDropsWhatDoesNotFit) {
  auto dev = open();
  ASSERT_TRUE(dev);
  std::vector<std::uint8_t> buf(100);
  tun::Packet packet{buf.data(), 0, buf.size()};
  Result<std::size_t> n = Error("not read");
  std::thread reader([&] { n = dev->read({&packet, 1}); });
  // The reader waits on the read event; an oversized packet is released and
  // skipped, the next one delivered.
  ASSERT_TRUE(standin().injectBytes(packetOf(101, 1)));
  ASSERT_TRUE(standin().injectBytes(packetOf(100, 2)));
  reader.join();
  ASSERT_TRUE(n) << n.error().text();
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(Bytes(buf.begin(), buf.end()), packetOf(100, 2));
}

TEST_F(WintunDeviceTest, AFullSendRingDropsThePacketWithoutFailing) {
  auto dev = open();
  ASSERT_TRUE(dev);
  // 0x800000 bytes of ring: the 129th packet of 0xFFFF bytes has no room.
  Bytes big = packetOf(0xFFFF, 9);
  const tun::Packet p{big.data(), big.size(), big.size()};
  for (int i = 0; i < 129; ++i) ASSERT_TRUE(dev->write({&p, 1}));
  int taken = 0;
  while (!standin().takeBytes(0).empty()) ++taken;
  EXPECT_EQ(taken, 128);
}

TEST_F(WintunDeviceTest, CloseWakesTheReaderAndReleasesEverythingOnce) {
  auto dev = open();
  ASSERT_TRUE(dev);
  std::vector<std::uint8_t> buf(2048);
  tun::Packet packet{buf.data(), 0, buf.size()};
  Result<std::size_t> n = std::size_t(0);
  std::thread reader([&] { n = dev->read({&packet, 1}); });
  dev->close();
  reader.join();
  EXPECT_FALSE(n);
  dev->close();
  EXPECT_EQ(dev->luid().value, 0u);
  EXPECT_FALSE(dev->read({&packet, 1}));
  EXPECT_FALSE(dev->write({&packet, 1}));
  dev.reset();  // the destructor closes too
  const StandinRecord r = standin().record();
  EXPECT_EQ(r.endSessionCalls, 1);
  EXPECT_EQ(r.closeAdapterCalls, 1);
  EXPECT_EQ(r.liveSessions, 0);
  EXPECT_EQ(r.liveAdapters, 0);  // a created adapter goes with its handle
}

TEST_F(WintunDeviceTest, FailedBringUpsLeaveNothingBehind) {
  struct Case {
    const char* function;
    DWORD error;
    std::string prefix;
    LONG closeAdapterCalls;
  };
  const Case cases[] = {
      {"WintunCreateAdapter", ERROR_ACCESS_DENIED, "Error creating interface: ", 0},
      {"WintunStartSession", ERROR_NOT_ENOUGH_MEMORY, "Error starting session: ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    standin().reset();
    standin().failNext(c.function, c.error);
    auto dev = WintunDevice::create(wintunDll(), kAdapterName, 1420, kTestGuid);
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().text(), c.prefix + winError(c.error).text());
    const StandinRecord r = standin().record();
    EXPECT_EQ(r.closeAdapterCalls, c.closeAdapterCalls);
    EXPECT_EQ(r.liveAdapters, 0);
    EXPECT_EQ(r.liveSessions, 0);
  }
}

TEST_F(WintunDeviceTest, OpenOrCreateTakesOverAnExistingAdapterAndLeavesIt) {
  standin().addAdapter(L"Orlinq", 0x77);
  auto dev = WintunDevice::create(wintunDll(), kAdapterName, 1500, kTestGuid, WintunDevice::Adapter::openOrCreate);
  ASSERT_TRUE(dev) << dev.error().text();
  EXPECT_EQ((*dev)->luid().value, 0x77u);
  (*dev)->close();
  StandinRecord r = standin().record();
  EXPECT_EQ(r.openCalls, 1);
  EXPECT_EQ(r.createCalls, 0);
  EXPECT_EQ(r.liveAdapters, 1);  // it existed before, so it stays

  // Without one, a new adapter is created (and removed again on close).
  standin().reset();
  dev = WintunDevice::create(wintunDll(), kAdapterName, 1500, kTestGuid, WintunDevice::Adapter::openOrCreate);
  ASSERT_TRUE(dev) << dev.error().text();
  r = standin().record();
  EXPECT_EQ(r.openCalls, 1);
  EXPECT_EQ(r.createCalls, 1);
  (*dev)->close();
  EXPECT_EQ(standin().record().liveAdapters, 0);
}

TEST_F(WintunDeviceTest, ALibraryWithoutAFunctionIsNotUsed) {
  WintunLibrary partial(L"wintun_partial.dll");
  auto dev = WintunDevice::create(partial, kAdapterName, 1420, kTestGuid);
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().text(),
            "Error creating interface: Error getting WintunGetAdapterLUID address: " +
                winError(ERROR_PROC_NOT_FOUND).text());
  EXPECT_EQ(GetModuleHandleW(L"wintun_partial.dll"), nullptr);  // unloaded again
}

// Standard error redirected into a file for the life of the object.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& path) : path_(path) {
    std::fflush(stderr);
    saved_ = _dup(2);
    file_ = std::fopen(path.c_str(), "wb");
    _dup2(_fileno(file_), 2);
  }
  std::string finish() {
    std::fflush(stderr);
    _dup2(saved_, 2);
    _close(saved_);
    std::fclose(file_);
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
  int saved_;
  FILE* file_;
};

TEST_F(WintunDeviceTest, TheLibrarysLogReachesTheProcessLogger) {
  orlinq::testutil::TempDir dir;
  StderrCapture capture(dir.file("stderr.txt"));
  standin().log(kWintunLogWarn, L"Adapter \u00fcberlastet");
  const std::string text = capture.finish();
  // "YYYY/MM/DD HH:MM:SS " and the message, in UTF-8.
  ASSERT_EQ(text.size(), 20 + std::string("Adapter \xc3\xbc" "berlastet\n").size()) << text;
  EXPECT_EQ(text.substr(20), "Adapter \xc3\xbc" "berlastet\n");
  EXPECT_EQ(text[4], '/');
}

}  // namespace
}  // namespace orlinq::tun
