// The replay window: each case is a sequence of counters and whether each is accepted.
#include <gtest/gtest.h>

#include <vector>

#include "awg/messages.h"
#include "awg/replay.h"

namespace orlinq::awg {
namespace {

struct Step {
  std::uint64_t counter;
  bool accepted;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

constexpr std::uint64_t W = ReplayWindow::kWindow;  // 8128

TEST(ReplayWindow, Cases) {
  const Case cases[] = {
      {"in order", {{0, true}, {1, true}, {2, true}}},
      {"duplicate", {{0, true}, {0, false}, {5, true}, {5, false}}},
      {"out of order inside window", {{10, true}, {3, true}, {7, true}, {3, false}}},
      {"oldest still inside", {{W + 5, true}, {5, true}, {4, false}}},
      {"too old", {{W + 100, true}, {99, false}, {100, true}}},
      {"huge jump clears all", {{1, true}, {100000, true}, {1, false}, {99999, true}, {99999, false}}},
      {"slide by words keeps recent",
       {{64, true}, {200, true}, {64, false}, {150, true}, {W + 200, true}, {201, true}, {200, false}, {199, false}}},
      {"limit", {{kRejectAfterMessages - 1, true}, {kRejectAfterMessages, false}}},
  };
  for (const auto& c : cases) {
    ReplayWindow w;
    for (std::size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(w.accept(c.steps[i].counter, kRejectAfterMessages), c.steps[i].accepted)
          << c.name << ", step " << i << " (counter " << c.steps[i].counter << ")";
  }
}

TEST(ReplayWindow, EveryCounterOnceWhenShuffledWithinWindow) {
  ReplayWindow w;
  // Deliver 0..20000 in blocks of 1000 reversed: all new, so all accepted once.
  for (std::uint64_t block = 0; block < 20; ++block)
    for (std::uint64_t i = 1000; i-- > 0;) ASSERT_TRUE(w.accept(block * 1000 + i, kRejectAfterMessages));
  for (std::uint64_t c = 19000 - 100; c < 20000; ++c) EXPECT_FALSE(w.accept(c, kRejectAfterMessages));
}

}  // namespace
}  // namespace orlinq::awg
