// An allocator for lists and buffers that run to megabytes, such as the
// local range lists of a request and its line buffers. On Linux blocks of
// 64 KiB and more are mapped straight from the system and unmapped when
// freed, so they never linger in the allocator's arenas (whose threshold for
// doing so itself rises after large frees); from 2 MiB they are asked for in
// transparent huge pages: touching fresh 4 KiB pages one by one costs more
// than filling them (a page fault each, and every request pays again). Small
// blocks, and other systems, use the ordinary allocator.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#ifdef __linux__
#include <malloc.h>
#include <sys/mman.h>
#endif

namespace orlinq {

template <class T>
class BigAllocator {
 public:
  using value_type = T;

  BigAllocator() = default;
  template <class U>
  BigAllocator(const BigAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
#ifdef __linux__
    size_t bytes = n * sizeof(T);
    if (bytes >= kMapped) {
      void* p = mmap(nullptr, roundUp(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      if (bytes >= kHuge) madvise(p, roundUp(bytes), MADV_HUGEPAGE);
      return static_cast<T*>(p);
    }
#endif
    return std::allocator<T>().allocate(n);
  }

  void deallocate(T* p, size_t n) noexcept {
#ifdef __linux__
    size_t bytes = n * sizeof(T);
    if (bytes >= kMapped) {
      munmap(p, roundUp(bytes));
      return;
    }
#endif
    std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const BigAllocator<U>&) const noexcept { return true; }

 private:
  static constexpr size_t kMapped = 64 * 1024;
  static constexpr size_t kHuge = 2 * 1024 * 1024;
  static size_t roundUp(size_t bytes) {
    const size_t unit = bytes >= kHuge ? kHuge : 4096;
    return (bytes + unit - 1) / unit * unit;
  }
};

template <class T>
using BigVector = std::vector<T, BigAllocator<T>>;

// Hands memory the ordinary allocator holds free back to the system, after
// work that made it hold much (a large request). Linux only; elsewhere the
// system's heap does this itself.
inline void returnFreeMemory() {
#ifdef __linux__
  malloc_trim(0);
#endif
}

}  // namespace orlinq
