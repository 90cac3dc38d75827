#include "net/dns.h"

#include <gtest/gtest.h>

#include "common/log.h"

#include "net/tests/fixture.h"

namespace orlinq::net::testutil {
namespace {

const char* kTunKey =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{A0000384-1234-ABCD-0102-030405060784}";

DnsSettings tunnelDns(HostFixture& f) { return f.host.state.find(Luid{kTun})->dns[Family::v4]; }

TEST(SetDnsTest, SetsOneIPv4ServerAndClearsTheSearchList) {
  HostFixture f;
  f.host.state.find(Luid{kTun})->dns[Family::v4] = {"1.1.1.1,8.8.8.8", "corp.example", false};
  ASSERT_TRUE(setDNS(f.host, &f.tunnel, "10.8.0.1"));
  EXPECT_EQ(tunnelDns(f), (DnsSettings{"10.8.0.1", "", false}));
}

TEST(SetDnsTest, AnIPv6ServerEmptiesTheIPv4List) {
  HostFixture f;
  f.host.state.find(Luid{kTun})->dns[Family::v4] = {"1.1.1.1", "", false};
  ASSERT_TRUE(setDNS(f.host, &f.tunnel, "2606:4700:4700::1111"));
  EXPECT_EQ(tunnelDns(f), (DnsSettings{"", "", false}));
}

TEST(SetDnsTest, BadInputFailsBeforeAnyChange) {
  struct Case {
    const TunnelInterface* tunnel;
    const char* server;
    const char* error;
  };
  HostFixture f;
  for (const Case& c : {Case{&f.tunnel, "dns.example", "invalid IP address \"dns.example\""},
                        Case{&f.tunnel, "", "invalid IP address \"\""},
                        Case{&f.tunnel, " 10.8.0.1", "invalid IP address \" 10.8.0.1\""},
                        Case{nullptr, "10.8.0.1", "not a Windows tunnel"}}) {
    const FakeState before = f.host.state;
    Status st = setDNS(f.host, c.tunnel, c.server);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(f.host.state, before);
    EXPECT_TRUE(f.host.calls.empty());
  }
}

TEST(SetDnsTest, SystemErrorsAreReturnedUnchanged) {
  for (Op op : {Op::GuidFromLuid, Op::SetInterfaceDnsSettings}) {
    HostFixture f;
    f.host.fail(op, "The parameter is incorrect.");
    Status st = setDNS(f.host, &f.tunnel, "10.8.0.1");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "The parameter is incorrect.");
  }
}

TEST(SetDnsTest, WithoutTheDnsFunctionTheRegistryIsWrittenAndTheDnsClientTold) {
  HostFixture f;
  f.host.dnsApi = false;
  f.host.state.registry[kTunKey] = {{"NameServer", "1.1.1.1"}, {"SearchList", "corp.example"}, {"Domain", "x"}};
  ASSERT_TRUE(setDNS(f.host, &f.tunnel, "10.8.0.1"));
  EXPECT_EQ(f.host.state.registry[kTunKey],
            (std::map<std::string, std::string>{{"NameServer", "10.8.0.1"}, {"SearchList", ""}, {"Domain", "x"}}));
  EXPECT_EQ(f.host.state.notices, std::vector<std::string>{"dnscache"});
  EXPECT_TRUE(tunnelDns(f).nameServer.empty());
}

TEST(SetDnsTest, RegistryFormErrorTexts) {
  struct Case {
    Op op;
    const char* value;  // the registry value whose write fails, if any
    const char* error;  // "" when the operation succeeds
  };
  for (const Case& c : {Case{Op::OpenRegistryKey, "", "opening interface registry key: Access is denied."},
                        Case{Op::SetRegistryValue, "NameServer", "setting NameServer registry value: Access is denied."},
                        Case{Op::SetRegistryValue, "SearchList", "setting SearchList registry value: Access is denied."},
                        Case{Op::NotifyParamChange, "", ""}}) {
    HostFixture f;
    f.host.dnsApi = false;
    f.host.before = [&c](const Call& call) -> std::optional<Error> {
      if (call.op == c.op && (c.op != Op::SetRegistryValue || call.name == c.value)) return Error("Access is denied.");
      return std::nullopt;
    };
    std::string logged;
    log::setSink([&](std::string_view l) { logged += l; });
    Status st = setDNS(f.host, &f.tunnel, "10.8.0.1");
    log::setSink(nullptr);
    if (*c.error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    } else {
      // A refused notice is logged, not failed.
      EXPECT_TRUE(st);
      EXPECT_TRUE(f.host.state.notices.empty());
      EXPECT_NE(logged.find("dns: the DNS client was not told of the new settings, which take effect later: "
                            "Access is denied."),
                std::string::npos)
          << logged;
    }
  }
}

TEST(IfaceBytesTest, ReadsTheInterfaceNamedExactly) {
  HostFixture f;
  FakeInterface* tun = f.host.state.find(Luid{kTun});
  tun->inOctets = 123456789012ull;
  tun->outOctets = 42;
  f.host.state.find(Luid{kEth})->inOctets = 7;
  EXPECT_EQ(ifaceBytes(f.host, "Orlinq"), (InterfaceBytes{123456789012ull, 42}));
  for (const char* name : {"orlinq", "ORLINQ", "Orlinq ", "Orl", ""}) {
    EXPECT_EQ(ifaceBytes(f.host, name), InterfaceBytes{}) << name;
  }
}

TEST(IfaceBytesTest, AnyFailureReadsAsZero) {
  for (Op op : {Op::Adapters, Op::LuidFromIndex, Op::InterfaceRow}) {
    HostFixture f;
    f.host.state.find(Luid{kTun})->inOctets = 5;
    f.host.fail(op, "Element not found.");
    EXPECT_EQ(ifaceBytes(f.host, "Orlinq"), InterfaceBytes{});
  }
  HostFixture f;
  f.host.state.find(Luid{kTun})->inOctets = 5;
  f.host.state = f.host.state.without(Luid{kTun});  // the adapter was just removed
  EXPECT_EQ(ifaceBytes(f.host, "Orlinq"), InterfaceBytes{});
}

}  // namespace
}  // namespace orlinq::net::testutil
