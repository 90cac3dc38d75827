// The engine's log lines: text from the network (a sniffed host name, a
// server's answer) cannot make a line of its own.
#include <gtest/gtest.h>

#include <algorithm>

#include "proxy/datapath/context.h"

namespace orlinq::proxy {
namespace {

TEST(ContextLog, ForeignTextStaysOnItsLine) {
  asio::io_context io;
  Plan plan;
  plan.logLevel = LogLevel::Debug;
  Context ctx(io, plan, nullptr);
  ::testing::internal::CaptureStdout();
  ctx.log(LogLevel::Info, "tcp 192.0.2.1:443 is for evil.test\n2026/12/17 00:00:00 [Error] forged\r\x7f");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("[Info] tcp 192.0.2.1:443 is for evil.test\\x0a2026/12/17 00:00:00 [Error] forged\\x0d\\x7f\n"),
            std::string::npos)
      << out;
}

// A limit that bites again and again (a flood) is logged the first time
// only, each limit on its own.
TEST(ContextLog, EachLimitIsLoggedOnceWhenItBites) {
  asio::io_context io;
  Plan plan;
  plan.logLevel = LogLevel::Debug;
  Context ctx(io, plan, nullptr);
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) {
    ctx.logOnce(Context::Limit::UdpRelays, "udp flows at their cap");
    ctx.logOnce(Context::Limit::TcpRelaysPerSource, "tcp connections of one source at their cap");
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_NE(out.find("[Warning] udp flows at their cap"), std::string::npos) << out;
  EXPECT_NE(out.find("[Warning] tcp connections of one source at their cap"), std::string::npos) << out;
}

}  // namespace
}  // namespace orlinq::proxy
