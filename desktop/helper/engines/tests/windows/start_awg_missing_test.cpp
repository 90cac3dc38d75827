// Run from a directory without wintun.dll: "up" with "awg" fails with the
// whole chain of the loader's texts, before anything changes on the host.
#include <windows.h>

#include <gtest/gtest.h>

#include "awg/tests/fakes.h"
#include "common/win_error.h"
#include "common/windows/win_error.h"
#include "helper/engines/awg_system.h"
#include "net/testing/fake_host.h"

namespace orlinq {
namespace {

TEST(StartAwgMissingDll, TheErrorNamesEveryLayer) {
  auto host = std::make_shared<net::testutil::FakeHost>();
  host->addInterface(100, "Ethernet", 25);
  host->addRouteRow(100, "0.0.0.0/0", "192.168.1.1", 0);
  const net::testutil::FakeState before = host->state;
  awg::testutil::FakeNet wire;
  AwgDeps deps = systemAwgDeps();
  deps.host = host;
  deps.createBind = [&] { return wire.bind(); };

  AWGConfig c;
  c.privateKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  c.serverKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  c.address = "10.8.0.2/24";
  c.host = "127.0.0.1";
  c.port = 51820;
  c.params.emplace();
  for (const char* k : {"jc", "jmin", "jmax", "s1", "s2", "h1", "h2", "h3", "h4"}) (*c.params)[k] = "0";

  auto tunnel = startAWG(c, {}, deps);
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error().text(),
            "create tunnel: Error creating interface: Error loading wintun.dll DLL: Unable to load library: " +
                winError(ERROR_MOD_NOT_FOUND).text());
  EXPECT_EQ(host->state, before);
  EXPECT_TRUE(wire.sent().empty());
}

}  // namespace
}  // namespace orlinq
