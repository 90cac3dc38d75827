// Overwrites secrets (keys, the text that carried them) before their memory
// is given back, in a way the compiler may not drop as a dead store.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace orlinq {

inline void wipe(void* p, size_t n) {
  if (n == 0) return;
  std::memset(p, 0, n);
  // The buffer "escapes" to an empty asm block, so the stores must happen.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Zeroes the whole allocation (up to the capacity) and empties the text.
inline void wipe(std::string& s) {
  s.resize(s.capacity());
  wipe(s.data(), s.size());
  s.clear();
}

// Wipes a text when the scope ends, unless keep() was called (the text was
// handed on).
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) : s_(s) {}
  ~WipeOnExit() {
    if (!kept_) wipe(s_);
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  void keep() { kept_ = true; }

 private:
  std::string& s_;
  bool kept_ = false;
};

}  // namespace orlinq
