// The worker pool covers every index exactly once, with and without helpers,
// across many consecutive jobs.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "awg/worker_pool.h"

namespace orlinq::awg {
namespace {

TEST(WorkerPool, EveryIndexOnceOverManyJobs) {
  for (unsigned helpers : {0u, 1u, 3u}) {
    WorkerPool pool(helpers);
    for (std::size_t n : {0u, 1u, 7u, 8u, 17u, 64u, 1000u}) {
      for (int round = 0; round < 50; ++round) {
        std::vector<std::atomic<int>> hits(n);
        pool.run(n, [&](std::size_t begin, std::size_t end) {
          for (std::size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
        });
        for (std::size_t i = 0; i < n; ++i)
          ASSERT_EQ(hits[i].load(), 1) << "helpers " << helpers << ", n " << n << ", index " << i;
      }
    }
  }
}

}  // namespace
}  // namespace orlinq::awg
