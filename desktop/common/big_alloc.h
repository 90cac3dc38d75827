// An allocator for lists that run to megabytes, such as the local range
// lists of a request. On Linux their memory is asked for in transparent huge
// pages: touching fresh 4 KiB pages one by one costs more than filling them
// (a page fault each, and the allocator hands such blocks back to the system
// when they are freed, so every request pays again). Small lists, and other
// systems, use the ordinary allocator.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#ifdef __linux__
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
    if (bytes >= kHuge) {
      void* p = mmap(nullptr, roundUp(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      madvise(p, roundUp(bytes), MADV_HUGEPAGE);
      return static_cast<T*>(p);
    }
#endif
    return std::allocator<T>().allocate(n);
  }

  void deallocate(T* p, size_t n) noexcept {
#ifdef __linux__
    size_t bytes = n * sizeof(T);
    if (bytes >= kHuge) {
      munmap(p, roundUp(bytes));
      return;
    }
#endif
    std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const BigAllocator<U>&) const noexcept { return true; }

 private:
  static constexpr size_t kHuge = 2 * 1024 * 1024;
  static size_t roundUp(size_t bytes) { return (bytes + kHuge - 1) / kHuge * kHuge; }
};

template <class T>
using BigVector = std::vector<T, BigAllocator<T>>;

}  // namespace orlinq
