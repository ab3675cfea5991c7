// SPDX-License-Identifier: BSD-3-Clause
#include "driver/admission.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(ProcessCounts, NeedTwoInTheWorldAndTwoInTheNodeGroup) {
  struct Case {
    std::int32_t world_size, node_size;
    bool allowed;
  };
  const Case cases[] = {
      {1, 1, false},  // a lone process
      {2, 2, true},   {3, 3, true},
      {16, 16, true}, {2, 1, false},  // two machines holding one rank each: node rank 1 is missing
      {3, 1, false},  {4, 2, true},   // two machines holding two ranks each
  };
  for (const Case& c : cases) {
    EXPECT_EQ(process_counts_allowed(c.world_size, c.node_size), c.allowed)
        << "world_size " << c.world_size << " node_size " << c.node_size;
  }
}

}  // namespace
}  // namespace kestrel
