// The line reader over a scripted stream: where lines end, when the large
// buffer is taken and given back, and what ends the reading.
#include "helper/line_reader.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace orlinq {
namespace {

// Hands out the chunks one read at a time (cut to what fits), then the end
// of the stream.
struct Script {
  std::deque<std::string> chunks;
  LineReader::ReadFn fn() {
    return [this](char* buf, size_t n) -> Result<size_t> {
      if (chunks.empty()) return size_t{0};
      std::string& c = chunks.front();
      size_t k = std::min(n, c.size());
      c.copy(buf, k);
      c.erase(0, k);
      if (c.empty()) chunks.pop_front();
      return k;
    };
  }
};

TEST(LineReader, LongLinesMoveToTheLargeBufferAndBack) {
  const std::string longLine(40, 'L');
  Script s{{"short\r\n" + longLine.substr(0, 10), longLine.substr(10) + "\nx\n", "tail"}};
  LineBudget budget(64);
  LineReader r(s.fn(), &budget, 16, 64);
  std::string_view line;
  ASSERT_TRUE(r.next(line));
  EXPECT_EQ(line, "short");
  EXPECT_FALSE(r.holdsLarge());
  ASSERT_TRUE(r.next(line));
  EXPECT_EQ(line, longLine);
  EXPECT_TRUE(r.holdsLarge());
  ASSERT_TRUE(r.next(line));
  EXPECT_EQ(line, "x");
  EXPECT_FALSE(r.holdsLarge()) << "given back once the long line was dealt with";
  EXPECT_TRUE(budget.acquire(64));
  budget.release(64);
  ASSERT_TRUE(r.next(line));
  EXPECT_EQ(line, "tail");
  EXPECT_FALSE(r.next(line));
}

TEST(LineReader, WhatEndsTheReading) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool budgetClosed;
    std::vector<std::string> lines;
  } cases[] = {
      {"line of the largest size", {std::string(63, 'a') + "\n"}, false, {std::string(63, 'a')}},
      {"line one byte too long", {std::string(64, 'a') + "\nnext\n"}, false, {}},
      {"budget closed while waiting", {"ok\n" + std::string(40, 'a') + "\n"}, true, {"ok"}},
      {"end of stream after a line feed", {"a\n"}, false, {"a"}},
      {"lone carriage return", {"\r\n\r"}, false, {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s{{c.chunks.begin(), c.chunks.end()}};
    LineBudget budget(64);
    if (c.budgetClosed) budget.close();
    LineReader r(s.fn(), &budget, 16, 64);
    std::vector<std::string> got;
    std::string_view line;
    while (r.next(line)) got.emplace_back(line);
    EXPECT_EQ(got, c.lines);
  }
}

}  // namespace
}  // namespace orlinq
