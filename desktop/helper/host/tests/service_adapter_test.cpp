#include "helper/host/service_adapter.h"

#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orlinq {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A manager that records every status it is given and can refuse the Nth.
class FakeScm : public ScmPort {
 public:
  bool registerFails = false;
  int refuseAt = -1;  // index of the report to refuse
  uint32_t refuseError = 0;
  std::string registeredName;
  Handler handler;
  Chan<ScmStatus> seen;  // every status handed over, refused ones included
  std::vector<ScmStatus> all;

  bool registerHandler(const std::string& name, Handler h) override {
    if (registerFails) return false;
    registeredName = name;
    handler = std::move(h);
    return true;
  }
  Status setStatus(const ScmStatus& s) override {
    all.push_back(s);
    seen.send(s);
    if (int(all.size()) - 1 == refuseAt) return Error("refused", int(refuseError));
    return {};
  }
};

ScmStatus status(uint32_t state, uint32_t accepts, uint32_t win32 = 0, uint32_t specific = 0) {
  return {16, state, accepts, win32, specific, 0, 0};
}

const StatusReport kStart{svc::kStartPending, 0, 0, 0};
const StatusReport kRunning{svc::kRunning, 5, 0, 0};
const StatusReport kStopPending{svc::kStopPending, 0, 0, 0};

// A scripted run loop: start pending, running; then interrogate re-posts the
// current status, stop ends with `result`, other controls are noted only.
struct Script {
  ExitPair result;
  std::vector<ControlRequest> received;
  Chan<bool> finished;

  ExecuteFn fn() {
    return [this](const std::vector<std::string>&, Chan<ControlRequest>& requests,
                  Chan<StatusReport>& statuses) {
      statuses.send(kStart);
      statuses.send(kRunning);
      while (auto req = requests.recv()) {
        received.push_back(*req);
        if (req->code == svc::kControlInterrogate) statuses.send(req->current);
        if (req->code == svc::kControlStop) {
          statuses.send(kStopPending);
          break;
        }
      }
      ExitPair r = result;
      finished.send(true);
      return r;
    };
  }
};

TEST(ServiceAdapter, PassesReportsInOrderAndControlsWithTheLastStatus) {
  FakeScm scm;
  Script script{{false, 0}, {}, {}};
  std::thread main([&] { runServiceMain(scm, {"OrlinqHelper"}, script.fn()); });

  EXPECT_EQ(scm.seen.recv(), status(2, 0));
  EXPECT_EQ(scm.seen.recv(), status(4, 5));
  EXPECT_EQ(scm.registeredName, "OrlinqHelper");
  EXPECT_EQ(scm.handler(svc::kControlPause, 0, 0, 0), 0u);
  EXPECT_EQ(scm.handler(svc::kControlInterrogate, 0, 0, 0), 0u);
  EXPECT_EQ(scm.seen.recv(), status(4, 5));  // the re-posted status
  EXPECT_EQ(scm.handler(svc::kControlStop, 0, 0, 0), 0u);
  main.join();

  EXPECT_THAT(scm.all, ElementsAre(status(2, 0), status(4, 5), status(4, 5), status(3, 0),
                                   status(1, 0, 0, 0)));
  ASSERT_EQ(script.received.size(), 3u);
  EXPECT_EQ(script.received[0].code, svc::kControlPause);
  EXPECT_EQ(script.received[1].current, kRunning);
  EXPECT_EQ(script.received[2].code, svc::kControlStop);
}

TEST(ServiceAdapter, StoppedCarriesTheExitCodesOfTheResult) {
  struct Case {
    ExitPair result;
    uint32_t win32, specific;
  };
  for (const Case& c : {Case{{false, 0}, 0, 0}, Case{{true, 0}, 0, 0}, Case{{true, 1}, 1066, 1},
                        Case{{false, 5}, 5, 0}}) {
    FakeScm scm;
    ExecuteFn failing = [&](const std::vector<std::string>&, Chan<ControlRequest>&,
                            Chan<StatusReport>& statuses) {
      statuses.send(kStart);
      return c.result;
    };
    runServiceMain(scm, {}, failing);
    EXPECT_THAT(scm.all, ElementsAre(status(2, 0), status(1, 0, c.win32, c.specific)));
  }
}

TEST(ServiceAdapter, NothingIsReportedWhenTheHandlerCannotBeRegistered) {
  FakeScm scm;
  scm.registerFails = true;
  bool ran = false;
  runServiceMain(scm, {}, [&](const std::vector<std::string>&, Chan<ControlRequest>&,
                              Chan<StatusReport>&) {
    ran = true;
    return ExitPair{};
  });
  EXPECT_FALSE(ran);
  EXPECT_THAT(scm.all, IsEmpty());
}

// A refused report ends the adapter at once with STOPPED, 1066 and the
// refusal's error (1064 when it gives none); the run loop is not waited for.
TEST(ServiceAdapter, ARefusedReportStopsWaiting) {
  struct Case {
    int refuseAt;
    uint32_t error, specific;
  };
  for (const Case& c : {Case{0, 6, 6}, Case{1, 0, 1064}}) {
    FakeScm scm;
    scm.refuseAt = c.refuseAt;
    scm.refuseError = c.error;
    Script script{{false, 0}, {}, {}};
    runServiceMain(scm, {}, script.fn());

    ASSERT_EQ(scm.all.size(), size_t(c.refuseAt) + 2);
    EXPECT_EQ(scm.all.back(), status(1, 0, 1066, c.specific));
    // The run loop is still waiting for controls; end it before the script goes.
    scm.handler(svc::kControlStop, 0, 0, 0);
    script.finished.recv();
  }
}

}  // namespace
}  // namespace orlinq
