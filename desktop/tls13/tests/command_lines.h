// Runs a command of an independent implementation and gives what it printed,
// one entry per line; the test fails if the command does.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace orlinq::tls13::testing {

inline std::vector<std::string> commandLines(const std::string& cmd) {
  FILE* f = popen(cmd.c_str(), "r");
  EXPECT_NE(f, nullptr) << cmd;
  std::vector<std::string> lines;
  if (!f) return lines;
  std::string out;
  char buf[8192];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  EXPECT_EQ(pclose(f), 0) << cmd;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

}  // namespace orlinq::tls13::testing
