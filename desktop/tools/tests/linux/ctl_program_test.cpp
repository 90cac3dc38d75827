// orlinq-ctl as a script runs it (standard output a pipe): the response
// line as it came, and a connection error that names the socket and the
// likely cause.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "common/local_socket.h"
#include "common/testing/temp_dir.h"

namespace orlinq {
namespace {

struct Run {
  int status;
  std::string output;  // standard output and error together
};

Run ctl(const std::string& args) {
  Run r{-1, ""};
  FILE* p = ::popen((std::string(CTL_EXE) + " " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

TEST(CtlProgram, NoHelperNamesTheSocketAndTheCause) {
  testutil::TempDir dir;
  const std::string path = dir.file("helper.sock");
  for (const char* cmd : {"status", "watch", "down"}) {
    auto r = ctl(path + " " + cmd);
    EXPECT_NE(r.status, 0) << cmd;
    EXPECT_EQ(r.output.rfind("orlinq-ctl: cannot reach the helper (is it running, and is this its socket?): "
                             "dial unix " + path + ": ", 0),
              0u)
        << r.output;
  }
}

TEST(CtlProgram, ToAPipeStatusIsTheResponseLine) {
  testutil::TempDir dir;
  const std::string path = dir.file("helper.sock");
  auto listener = LocalListener::listen(path);
  ASSERT_TRUE(listener) << listener.error().text();
  const std::string answer = R"({"ok":true,"version":"2","up":true,"engine":"xray","rx":10,"tx":20})" "\n";
  std::string asked;
  std::thread helper([&] {
    auto c = (*listener)->accept();
    ASSERT_TRUE(c);
    char buf[256];
    while (asked.find('\n') == std::string::npos) {
      auto n = c->read(buf, sizeof buf);
      if (!n || *n == 0) break;
      asked.append(buf, *n);
    }
    EXPECT_TRUE(c->writeAll(answer));
  });
  auto r = ctl(path + " status");
  helper.join();
  EXPECT_EQ(asked, "{\"cmd\":\"status\"}\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, answer);
}

}  // namespace
}  // namespace orlinq
