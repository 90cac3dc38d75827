// Large blocks straight from the kernel, huge pages from 2 MiB.
#include "common/big_alloc.h"

#include <malloc.h>
#include <sys/mman.h>

namespace orlinq::big_alloc {
namespace {

size_t roundUp(size_t bytes) {
  const size_t unit = bytes >= kHuge ? kHuge : 4096;
  return (bytes + unit - 1) / unit * unit;
}

}  // namespace

void* map(size_t bytes) {
  void* p = mmap(nullptr, roundUp(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  if (bytes >= kHuge) madvise(p, roundUp(bytes), MADV_HUGEPAGE);
  return p;
}

bool unmap(void* p, size_t bytes) noexcept {
  munmap(p, roundUp(bytes));
  return true;
}

}  // namespace orlinq::big_alloc

namespace orlinq {

void returnFreeMemory() { malloc_trim(0); }

}  // namespace orlinq
