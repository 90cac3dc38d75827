// Which errno values from accept the control server waits out and which
// end its accept loop, through the loop's connection source.
#include <cerrno>

#include <gtest/gtest.h>

#include "helper/tests/accept_script.h"

namespace orlinq {
namespace {

using Events = std::vector<std::string>;

Events run(std::vector<std::optional<int>> steps) { return testutil::acceptEvents(std::move(steps)); }

TEST(AcceptErrors, ResourceShortagesPauseAndRetry) {
  for (int code : {EMFILE, ENFILE, ENOBUFS, ENOMEM})
    EXPECT_EQ(run({code, code, std::nullopt}), (Events{"accept", "pause", "accept", "pause", "accept"})) << code;
}

TEST(AcceptErrors, AFailedPendingConnectionIsRetriedAtOnce) {
  for (int code : {EINTR, ECONNABORTED, EPROTO, EPERM, EAGAIN})
    EXPECT_EQ(run({code, std::nullopt}), (Events{"accept", "accept"})) << code;
}

TEST(AcceptErrors, OtherErrorsPauseButDoNotEndTheLoop) {
  for (int code : {EBADF, EINVAL, ENOTSOCK, EFAULT})
    EXPECT_EQ(run({code, std::nullopt}), (Events{"accept", "pause", "accept"})) << code;
}

TEST(AcceptErrors, OnlyTheClosedListenerEndsTheLoop) {
  EXPECT_EQ(run({std::nullopt, EMFILE}), (Events{"accept"}));
}

}  // namespace
}  // namespace orlinq
