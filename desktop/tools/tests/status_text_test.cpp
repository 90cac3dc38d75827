// "status" answers in words, and the rates of "watch".
#include "tools/status_text.h"

#include <gtest/gtest.h>

namespace orlinq::ctl {
namespace {

TEST(StatusText, AnswersInWords) {
  const struct {
    const char* line;
    const char* text;  // or the error, after "error: "
  } cases[] = {
      {R"({"ok":true,"version":"2","up":false,"rx":0,"tx":0})", "down"},
      {R"({"ok":true,"version":"2","up":true,"engine":"xray","rx":12582912,"tx":1536})",
       "up (engine xray): received 12.0 MiB, sent 1.5 KiB"},
      {R"({"ok":true,"version":"2","up":true,"engine":"awg","rx":1023,"tx":3435973837})",
       "up (engine awg): received 1023 B, sent 3.2 GiB"},
      {R"({"ok":false,"error":"invalid key","version":"2","up":false,"rx":0,"tx":0})", "error: invalid key"},
      {R"({"ok":false})", "error: refused"},
      {"not json", "error: unreadable answer"},
      {R"({"up":true})", "error: unreadable answer"},
  };
  for (const auto& c : cases) {
    auto s = readStatus(c.line);
    EXPECT_EQ(s ? statusText(*s) : "error: " + s.error().text(), c.text) << c.line;
  }
}

TEST(StatusText, RatesBetweenTwoAnswers) {
  const Status before{true, "xray", 1000, 5000};
  EXPECT_EQ(rateText(before, {true, "xray", 1000 + 2 * 1048576, 5000 + 2048}, 2.0),
            "up (engine xray)  in 1.0 MiB/s  out 1.0 KiB/s  (received 2.0 MiB, sent 6.9 KiB)");
  // A new tunnel started its counters again.
  EXPECT_EQ(rateText(before, {true, "awg", 300, 0}, 1.0),
            "up (engine awg)  in 300 B/s  out 0 B/s  (received 300 B, sent 0 B)");
  EXPECT_EQ(rateText(before, {}, 1.0), "down");
}

}  // namespace
}  // namespace orlinq::ctl
