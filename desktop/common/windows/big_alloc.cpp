// The system's heap hands large blocks and free memory back itself: large
// blocks take the ordinary allocator here.
#include "common/big_alloc.h"

namespace orlinq::big_alloc {

void* map(size_t) { return nullptr; }

bool unmap(void*, size_t) noexcept { return false; }

}  // namespace orlinq::big_alloc

namespace orlinq {

void returnFreeMemory() {}

}  // namespace orlinq
