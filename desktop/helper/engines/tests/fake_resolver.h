// Test support: IP literals in one line, and a resolver that records the
// names it is asked for and gives a fixed answer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ip.h"
#include "helper/engines/lookup.h"

namespace orlinq::testutil {

inline IPAddr ip(const char* text) {
  auto a = parseIP(text, Zone::Allowed);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(IPAddr());
}

struct FakeResolver {
  Result<std::vector<IPAddr>> answer = std::vector<IPAddr>{};
  std::vector<std::string> asked;

  Resolver fn() {
    return [this](const std::string& host) {
      asked.push_back(host);
      return answer;
    };
  }
};

}  // namespace orlinq::testutil
