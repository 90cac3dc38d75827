// The controls of a stand-in wintun.dll that the layer under test has loaded.
#pragma once

#include <windows.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "wintun_standin/standin_control.h"

namespace orlinq::tun::testutil {

class Standin {
 public:
  // The module `file`, which must already be loaded.
  explicit Standin(const wchar_t* file) : module_(GetModuleHandleW(file)) {
    if (!module_) throw std::runtime_error("stand-in library not loaded");
    get(reset, "StandinReset");
    get(failNext, "StandinFailNext");
    get(addAdapter, "StandinAddAdapter");
    get(setNextLuid, "StandinSetNextLuid");
    get(getRecord, "StandinGetRecord");
    get(inject, "StandinInject");
    get(take, "StandinTake");
    get(log, "StandinLog");
  }

  StandinRecord record() const {
    StandinRecord r{};
    getRecord(&r);
    return r;
  }
  bool injectBytes(const std::vector<BYTE>& p) const { return inject(p.data(), DWORD(p.size())); }
  // The next packet the layer sent, waiting up to `waitMs`; empty when none.
  std::vector<BYTE> takeBytes(DWORD waitMs) const {
    std::vector<BYTE> b(0x10000);
    LONG n = take(b.data(), DWORD(b.size()), waitMs);
    b.resize(n < 0 ? 0 : std::size_t(n));
    return b;
  }

  StandinResetFn reset;
  StandinFailNextFn failNext;
  StandinAddAdapterFn addAdapter;
  StandinSetNextLuidFn setNextLuid;
  StandinGetRecordFn getRecord;
  StandinInjectFn inject;
  StandinTakeFn take;
  StandinLogFn log;

 private:
  template <class Fn>
  void get(Fn& fn, const char* name) {
    FARPROC p = GetProcAddress(module_, name);
    if (!p) throw std::runtime_error(std::string("stand-in lacks ") + name);
    fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
  }
  HMODULE module_;
};

}  // namespace orlinq::tun::testutil
