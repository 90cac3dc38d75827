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

namespace orlinq {

namespace big_alloc {

inline constexpr size_t kMapped = 64 * 1024;
inline constexpr size_t kHuge = 2 * 1024 * 1024;

// The system's side (linux/, windows/): a block of at least `bytes` mapped
// for this allocator, or nullptr where the ordinary allocator serves large
// blocks too; throws std::bad_alloc when the system has no memory. unmap
// gives back what map gave for the same `bytes` (true), or returns false.
void* map(size_t bytes);
bool unmap(void* p, size_t bytes) noexcept;

}  // namespace big_alloc

template <class T>
class BigAllocator {
 public:
  using value_type = T;

  BigAllocator() = default;
  template <class U>
  BigAllocator(const BigAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes >= big_alloc::kMapped)
      if (void* p = big_alloc::map(bytes)) return static_cast<T*>(p);
    return std::allocator<T>().allocate(n);
  }

  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes >= big_alloc::kMapped && big_alloc::unmap(p, bytes)) return;
    std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const BigAllocator<U>&) const noexcept { return true; }
};

template <class T>
using BigVector = std::vector<T, BigAllocator<T>>;

// Hands memory the ordinary allocator holds free back to the system, after
// work that made it hold much (a large request). On Windows the system's
// heap does this itself.
void returnFreeMemory();

}  // namespace orlinq
