// Which Winsock errors from accept the control server waits out and which
// end its accept loop, through the loop's connection source.
#include <winsock2.h>

#include <gtest/gtest.h>

#include "helper/tests/accept_script.h"

namespace orlinq {
namespace {

using Events = std::vector<std::string>;

Events run(std::vector<std::optional<int>> steps) { return testutil::acceptEvents(std::move(steps)); }

TEST(AcceptErrors, ResourceShortagesPauseAndRetry) {
  for (int code : {WSAEMFILE, WSAENOBUFS})
    EXPECT_EQ(run({code, code, std::nullopt}), (Events{"accept", "pause", "accept", "pause", "accept"})) << code;
}

TEST(AcceptErrors, AFailedPendingConnectionIsRetriedAtOnce) {
  for (int code : {WSAECONNRESET, WSAECONNABORTED, WSAEINTR, WSAEWOULDBLOCK})
    EXPECT_EQ(run({code, std::nullopt}), (Events{"accept", "accept"})) << code;
}

TEST(AcceptErrors, OtherErrorsPauseButDoNotEndTheLoop) {
  for (int code : {WSAENETDOWN, WSAEINVAL, WSAENOTSOCK, WSAEFAULT})
    EXPECT_EQ(run({code, std::nullopt}), (Events{"accept", "pause", "accept"})) << code;
}

TEST(AcceptErrors, OnlyTheClosedListenerEndsTheLoop) {
  EXPECT_EQ(run({std::nullopt, WSAEMFILE}), (Events{"accept"}));
}

}  // namespace
}  // namespace orlinq
