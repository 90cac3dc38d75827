// The device's set text on any input: a refused text changes nothing (the
// "get" answer stays the same), an accepted one is undone before the next run.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../tests/fakes.h"
#include "awg/device.h"
#include "awg/crypto/primitives.h"
#include "awg/uapi.h"

namespace {

using namespace orlinq::awg;

struct Fixture {
  testutil::FakeNet net;
  Device device{std::make_unique<testutil::FakeTun>(), net.bind(), Logger{}};
  std::string base;
  Fixture() {
    const Key peer = publicKeyOf(generatePrivateKey());
    base = "private_key=" + hexOf(generatePrivateKey()) +
           "\nlisten_port=1001\nfwmark=0\njc=3\njmin=10\njmax=50\ns1=15\ns2=25\nh1=1111\nh2=2222\nh3=3333\nh4=4444"
           "\nreplace_peers=true\npublic_key=" + hexOf(peer) +
           "\nendpoint=127.0.0.1:1002\npersistent_keepalive_interval=0\nallowed_ip=10.0.0.2/32\n";
    if (!device.set(base)) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  const std::string before = f.device.get();
  const orlinq::Status s = f.device.set(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!s) {
    if (f.device.get() != before) __builtin_trap();  // a refused text changed the device
    return 0;
  }
  if (!f.device.set(f.base) || f.device.get() != before) __builtin_trap();
  return 0;
}
