// Resume from sleep or hibernation, as a callback. A laptop that wakes up
// may be on another network; the route and interface notifications follow
// only as the adapters come back, and not always for a network that looks
// unchanged, so a watch also re-checks once at resume.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/error.h"

namespace orlinq::net {

class ResumeNotice {
 public:
  // PowerRegisterSuspendResumeNotification (powrprof.dll, from System32,
  // looked up at run time): calls `onResume` on a system thread each time
  // the machine resumes. Dropping the object ends it and waits for a call
  // in progress.
  static Result<std::unique_ptr<ResumeNotice>> start(std::function<void()> onResume);
  ~ResumeNotice();
  ResumeNotice(const ResumeNotice&) = delete;
  ResumeNotice& operator=(const ResumeNotice&) = delete;

 private:
  ResumeNotice() = default;
  std::uint64_t id_ = 0;
  void* registration_ = nullptr;
};

}  // namespace orlinq::net
